-- Raised with every audience change, so that a change made against a stale audience can be
-- refused.
ALTER TABLE vops
  ADD COLUMN audience_revision bigint NOT NULL DEFAULT 0 CHECK (audience_revision >= 0);

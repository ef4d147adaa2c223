-- The invitation list of an audience of invited people.

ALTER TABLE vops
  ADD COLUMN audience_invited jsonb NOT NULL DEFAULT '[]'::jsonb
    CHECK (jsonb_typeof(audience_invited) = 'array');

ALTER TABLE vops ADD CONSTRAINT audience_invites_only_when_invited
  CHECK (audience = 'invited' OR audience_invited = '[]'::jsonb);

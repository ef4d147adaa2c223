-- Switching a vop off, per-organisation limit overrides and daily usage.

ALTER TABLE vops
  ADD COLUMN disabled_at timestamptz,
  ADD COLUMN disabled_reason text,
  ADD COLUMN disabled_by_kind text CHECK (disabled_by_kind IN ('member','colleague','connection')),
  ADD COLUMN disabled_by_id uuid,
  ADD COLUMN disabled_by_label text;

-- Off with a time, a reason and an author, or on with none of them; the label is optional.
ALTER TABLE vops ADD CONSTRAINT disabled_needs_a_reason CHECK (
  (disabled_at IS NULL) = (disabled_reason IS NULL)
  AND (disabled_at IS NULL) = (disabled_by_kind IS NULL)
  AND (disabled_at IS NULL) = (disabled_by_id IS NULL)
);

ALTER TABLE vops ADD CONSTRAINT disabled_reason_is_a_sentence CHECK (
  disabled_reason IS NULL
  OR (length(btrim(disabled_reason)) BETWEEN 1 AND 500
      AND disabled_reason = btrim(disabled_reason))
);

-- Written from outside the service. The name list is a column check left unnamed: adding a
-- limit replaces it by the server's default name, org_limits_name_check.
CREATE TABLE org_limits (
  org_id uuid NOT NULL REFERENCES orgs (id),
  name text NOT NULL CHECK (name IN ('vops_per_org','wall_clock_ms','log_lines_per_run',
                                     'log_lines_per_day','log_ring_lines','log_retention_days',
                                     'inbox_messages_per_hour')),
  value bigint NOT NULL CHECK (value > 0),
  reason text CHECK (reason IS NULL OR length(btrim(reason)) BETWEEN 1 AND 500),
  set_by_kind text NOT NULL CHECK (set_by_kind IN ('member','colleague','connection')),
  set_by_id uuid NOT NULL CHECK (set_by_id <> '00000000-0000-0000-0000-000000000000'),
  set_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name)
);

-- Written for every run, listed or not, so the counts stay complete where the run list is
-- bounded.
CREATE TABLE org_usage_daily (
  org_id uuid NOT NULL REFERENCES orgs (id),
  day date NOT NULL,
  vop_id uuid NOT NULL,
  runs bigint NOT NULL DEFAULT 0 CHECK (runs >= 0),
  runtime_ms bigint NOT NULL DEFAULT 0 CHECK (runtime_ms >= 0),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, day, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE INDEX org_usage_by_day ON org_usage_daily (org_id, day DESC);

-- The hourly bound on deliveries counts a vop's recent ones under its row lock; this keeps the
-- count from reading the vop's whole history.
CREATE INDEX inbox_message_recent ON inbox_messages (org_id, vop_id, received_at DESC);

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['org_limits','org_usage_daily'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
    EXECUTE format($p$CREATE POLICY service_access ON %I FOR ALL
      USING (current_setting('app.service_role', true) = 'service')
      WITH CHECK (current_setting('app.service_role', true) = 'service')$p$, t);
    EXECUTE format($p$CREATE POLICY tenant_access ON %I FOR ALL
      USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
      WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)$p$, t);
    EXECUTE format('REVOKE ALL ON TABLE %I FROM PUBLIC', t);
  END LOOP;
END
$$;

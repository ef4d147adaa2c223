-- Schedules on triggers, inbound e-mail, and the receipts of runs.

ALTER TABLE triggers
  ADD COLUMN interval_seconds bigint CHECK (interval_seconds > 0),
  ADD COLUMN cron text,
  ADD COLUMN next_run_at timestamptz,
  ADD COLUMN last_run_at timestamptz,
  ADD COLUMN lease_id uuid,
  ADD COLUMN lease_until timestamptz;

ALTER TABLE triggers ADD CONSTRAINT schedule_shape CHECK (
  (kind = 'schedule' AND (interval_seconds IS NULL) <> (cron IS NULL) AND next_run_at IS NOT NULL)
  OR (kind <> 'schedule' AND interval_seconds IS NULL AND cron IS NULL AND next_run_at IS NULL)
);

-- Removing a file that a trigger names must never be refused: its next run becomes a missed
-- receipt instead.
ALTER TABLE triggers DROP CONSTRAINT triggers_org_id_vop_id_file_path_fkey;

CREATE INDEX due_schedules ON triggers (next_run_at) WHERE kind = 'schedule' AND enabled;

CREATE TABLE inbox_messages (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  id uuid NOT NULL,
  payload bytea,
  digest bytea NOT NULL,
  received_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  payload_expired boolean NOT NULL DEFAULT false,
  PRIMARY KEY (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

-- Attachments are recorded before their message is delivered, hence no key to inbox_messages.
CREATE TABLE inbox_blobs (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  delivery_id uuid NOT NULL,
  id uuid NOT NULL,
  key text NOT NULL,
  size_bytes bigint NOT NULL CHECK (size_bytes >= 0),
  digest bytea NOT NULL,
  content_type text NOT NULL,
  expires_at timestamptz NOT NULL,
  ready boolean NOT NULL DEFAULT false,
  PRIMARY KEY (org_id, vop_id, delivery_id, id),
  UNIQUE (org_id, vop_id, key),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

-- A receipt outlives its trigger and the version it ran, so neither is a foreign key.
CREATE TABLE trigger_runs (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  trigger_id uuid,
  file_path text,
  kind text NOT NULL CHECK (kind IN ('schedule','inbox')),
  source text NOT NULL CHECK (source IN ('schedule','run_now','inbox')),
  due_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL,
  started_at timestamptz,
  finished_at timestamptz,
  version_id uuid,
  previous_run_at timestamptz,
  message_id uuid,
  status text NOT NULL CHECK (status IN ('leased','succeeded','failed','missed')),
  reason jsonb,
  lease_until timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  acknowledged_at timestamptz,
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (org_id, vop_id, message_id) REFERENCES inbox_messages (org_id, vop_id, id)
);

-- One receipt per schedule occurrence, whichever process tries to write it.
CREATE UNIQUE INDEX schedule_occurrence ON trigger_runs (trigger_id, due_at)
  WHERE source = 'schedule';
CREATE INDEX trigger_run_page ON trigger_runs (org_id, vop_id, created_at DESC, id DESC);
CREATE INDEX trigger_run_lease ON trigger_runs (lease_until) WHERE status = 'leased';

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['inbox_messages','inbox_blobs','trigger_runs'] LOOP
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

-- Where each organisation's supervisor stands, and the log lines collected from it.

ALTER TABLE orgs
  ADD COLUMN runtime_state text NOT NULL DEFAULT 'unprovisioned'
    CHECK (runtime_state IN ('unprovisioned','provisioning','ready','failed')),
  ADD COLUMN runtime_step text,
  ADD COLUMN runtime_reason text,
  ADD COLUMN runtime_container text UNIQUE,
  ADD COLUMN supervisor_address text,
  ADD COLUMN runtime_updated_at timestamptz;

-- Lines may outlive or precede the vop and version they name, so only the organisation is a
-- foreign key.
CREATE TABLE vop_logs (
  org_id uuid NOT NULL REFERENCES orgs (id),
  vop_id uuid NOT NULL,
  event_id uuid NOT NULL,
  run_id uuid NOT NULL,
  version_id uuid NOT NULL,
  stream text NOT NULL CHECK (stream IN ('stdout','stderr','system')),
  message text NOT NULL CHECK (octet_length(message) <= 8192),
  created_at timestamptz NOT NULL,
  PRIMARY KEY (org_id, vop_id, event_id)
);

CREATE INDEX vop_logs_tail ON vop_logs (org_id, vop_id, created_at DESC, event_id);

ALTER TABLE vop_logs ENABLE ROW LEVEL SECURITY;
ALTER TABLE vop_logs FORCE ROW LEVEL SECURITY;
CREATE POLICY service_access ON vop_logs FOR ALL
  USING (current_setting('app.service_role', true) = 'service')
  WITH CHECK (current_setting('app.service_role', true) = 'service');
CREATE POLICY tenant_access ON vop_logs FOR ALL
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
  WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);

-- The bounds on recorded request runs are decided from one counter row per vop, written with
-- an upsert that returns it: the row lock serialises concurrent recorders of one vop, where
-- counting receipts would let them all pass.
CREATE TABLE request_run_quota (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  day date NOT NULL,
  successes bigint NOT NULL CHECK (successes >= 0),
  minute timestamptz NOT NULL,
  failures_in_minute bigint NOT NULL CHECK (failures_in_minute >= 0),
  PRIMARY KEY (org_id, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

ALTER TABLE request_run_quota ENABLE ROW LEVEL SECURITY;
ALTER TABLE request_run_quota FORCE ROW LEVEL SECURITY;
CREATE POLICY service_access ON request_run_quota FOR ALL
  USING (current_setting('app.service_role', true) = 'service')
  WITH CHECK (current_setting('app.service_role', true) = 'service');
CREATE POLICY tenant_access ON request_run_quota FOR ALL
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
  WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);
REVOKE ALL ON TABLE request_run_quota FROM PUBLIC;

DROP INDEX request_run_recent;

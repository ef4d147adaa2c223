-- Endpoint secrets share the credential table with bypass tokens; every lookup filters on the
-- kind, so a credential of one kind is never accepted where the other is expected.
ALTER TABLE bypass_tokens
  ADD COLUMN kind text NOT NULL DEFAULT 'bypass' CHECK (kind IN ('bypass','endpoint'));

DROP INDEX active_bypass_name;
CREATE UNIQUE INDEX active_bypass_name ON bypass_tokens (org_id, vop_id, kind, name)
  WHERE revoked_at IS NULL;

-- Its own table rather than columns of request_run_quota, so that a served request never waits
-- for the row lock of the background recorder.
CREATE TABLE endpoint_request_quota (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  minute timestamptz NOT NULL,
  requests_in_minute bigint NOT NULL CHECK (requests_in_minute >= 0),
  PRIMARY KEY (org_id, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

-- One row per reason code, so one kind of refusal never hides another.
CREATE TABLE endpoint_refusal_notice (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  code text NOT NULL,
  hour timestamptz NOT NULL,
  PRIMARY KEY (org_id, vop_id, code),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['endpoint_request_quota','endpoint_refusal_notice'] LOOP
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

ALTER TABLE org_limits DROP CONSTRAINT org_limits_name_check;
ALTER TABLE org_limits ADD CONSTRAINT org_limits_name_check
  CHECK (name IN ('vops_per_org','wall_clock_ms','log_lines_per_run','log_lines_per_day',
                  'log_ring_lines','log_retention_days','inbox_messages_per_hour',
                  'endpoint_requests_per_minute'));

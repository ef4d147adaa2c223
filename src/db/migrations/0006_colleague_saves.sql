-- Save and restore proposals of the colleague. A proposal is written once; the only change it
-- ever takes is its result, filled in when it is applied.

CREATE TABLE colleague_saves (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  colleague_id uuid NOT NULL,
  run_id uuid NOT NULL,
  room_id uuid NOT NULL,
  request_body jsonb NOT NULL,
  base_version_id uuid NOT NULL,
  main_file text NOT NULL,
  files jsonb NOT NULL,
  restored_from uuid,
  approval_required boolean NOT NULL,
  approval_request text NOT NULL,
  diff_summary text NOT NULL,
  version_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (org_id, vop_id, base_version_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, version_id) REFERENCES versions (org_id, vop_id, id)
);

ALTER TABLE colleague_saves ENABLE ROW LEVEL SECURITY;
ALTER TABLE colleague_saves FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_read_colleague_saves ON colleague_saves FOR SELECT
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);
CREATE POLICY tenant_write_colleague_saves ON colleague_saves FOR ALL
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
  WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);
CREATE POLICY service_bypass_colleague_saves ON colleague_saves FOR ALL
  USING (current_setting('app.service_role', true) = 'service');

CREATE FUNCTION immutable_colleague_proposal() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    RAISE EXCEPTION 'colleague proposals and completed results are immutable';
  END IF;
  IF (to_jsonb(NEW) - 'version_id') IS DISTINCT FROM (to_jsonb(OLD) - 'version_id') THEN
    RAISE EXCEPTION 'colleague proposals and completed results are immutable';
  END IF;
  IF OLD.version_id IS NOT NULL THEN
    RAISE EXCEPTION 'colleague proposals and completed results are immutable';
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER colleague_proposal_immutable BEFORE UPDATE OR DELETE ON colleague_saves
  FOR EACH ROW EXECUTE FUNCTION immutable_colleague_proposal();

-- Proposals of a new vop by the colleague. A pending one reserves nothing; applying it fills
-- the vop and its first version together, once.

CREATE TABLE colleague_creates (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL REFERENCES orgs (id),
  colleague_id uuid NOT NULL,
  run_id uuid NOT NULL,
  room_id uuid NOT NULL,
  asked_by_member_id uuid NOT NULL
    CHECK (asked_by_member_id <> '00000000-0000-0000-0000-000000000000'),
  request_body jsonb NOT NULL,
  name text NOT NULL CHECK (name ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  main_file text NOT NULL,
  files jsonb NOT NULL,
  approval_required boolean NOT NULL,
  approval_request text NOT NULL,
  diff_summary text NOT NULL,
  vop_id uuid,
  version_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK ((vop_id IS NULL) = (version_id IS NULL)),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (org_id, vop_id, version_id) REFERENCES versions (org_id, vop_id, id)
);

ALTER TABLE colleague_creates ENABLE ROW LEVEL SECURITY;
ALTER TABLE colleague_creates FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_read_colleague_creates ON colleague_creates FOR SELECT
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);
CREATE POLICY tenant_write_colleague_creates ON colleague_creates FOR ALL
  USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
  WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid);
CREATE POLICY service_bypass_colleague_creates ON colleague_creates FOR ALL
  USING (current_setting('app.service_role', true) = 'service');

CREATE FUNCTION immutable_colleague_create() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    RAISE EXCEPTION 'colleague creation proposals and completed results are immutable';
  END IF;
  IF (to_jsonb(NEW) - 'vop_id' - 'version_id') IS DISTINCT FROM
     (to_jsonb(OLD) - 'vop_id' - 'version_id') THEN
    RAISE EXCEPTION 'colleague creation proposals and completed results are immutable';
  END IF;
  IF OLD.vop_id IS NOT NULL OR OLD.version_id IS NOT NULL THEN
    RAISE EXCEPTION 'colleague creation proposals and completed results are immutable';
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER colleague_create_immutable BEFORE UPDATE OR DELETE ON colleague_creates
  FOR EACH ROW EXECUTE FUNCTION immutable_colleague_create();

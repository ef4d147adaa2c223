-- Branches, the two-parent version graph, remix lineage, change requests and the host
-- catalogue.

-- The fills below must see every organisation's rows whatever session applies this text; the
-- setting ends with this transaction.
DO $$
BEGIN
  PERFORM set_config('app.service_role', 'service', true);
END
$$;

CREATE TABLE vop_branches (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  name text NOT NULL CHECK (name ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  parent text,
  preview_label text NOT NULL CHECK (length(preview_label) <= 63),
  current_version_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, vop_id, name),
  UNIQUE (org_id, preview_label),
  CHECK ((name = 'main') = (parent IS NULL)),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (org_id, vop_id, parent) REFERENCES vop_branches (org_id, vop_id, name),
  -- Deferred: a branch may point at a version that the same transaction inserts later.
  FOREIGN KEY (org_id, vop_id, current_version_id) REFERENCES versions (org_id, vop_id, id)
    DEFERRABLE INITIALLY DEFERRED
);

INSERT INTO vop_branches (org_id, vop_id, name, parent, preview_label, current_version_id)
SELECT org_id, id, 'main', NULL, name, current_version_id FROM vops;

-- The fill above queued its deferred key checks; the server refuses to alter a table with
-- pending trigger events, and this migration alters vop_branches further down.
SET CONSTRAINTS ALL IMMEDIATE;

-- Keeps every vop's main branch on the vop's current version, so the writers of vops never
-- write vop_branches for main themselves.
CREATE FUNCTION sync_vop_main_branch() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO vop_branches (org_id, vop_id, name, preview_label, current_version_id)
  VALUES (NEW.org_id, NEW.id, 'main', NEW.name, NEW.current_version_id)
  ON CONFLICT (org_id, vop_id, name)
  DO UPDATE SET current_version_id = EXCLUDED.current_version_id;
  RETURN NEW;
END
$$;

CREATE TRIGGER vop_main_branch AFTER INSERT OR UPDATE OF current_version_id ON vops
  FOR EACH ROW EXECUTE FUNCTION sync_vop_main_branch();

CREATE TABLE vop_version_links (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  version_id uuid NOT NULL,
  branch text NOT NULL,
  parent_id uuid,
  merge_parent_id uuid,
  approver_id uuid,
  approver_client text,
  PRIMARY KEY (org_id, vop_id, version_id),
  CHECK ((approver_id IS NULL) = (approver_client IS NULL)),
  FOREIGN KEY (org_id, vop_id, version_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, parent_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, merge_parent_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, branch) REFERENCES vop_branches (org_id, vop_id, name)
);

INSERT INTO vop_version_links (org_id, vop_id, version_id, branch, parent_id)
SELECT org_id, vop_id, id, 'main',
       lag(id) OVER (PARTITION BY org_id, vop_id ORDER BY sequence)
  FROM versions;

-- The branch pointer is read when the version row is inserted, so a writer inserts the version
-- before it moves the branch; the default parent is then what the branch held before.
CREATE FUNCTION link_vop_version() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  branch_name text := coalesce(nullif(current_setting('app.vops_branch', true), ''), 'main');
  previous uuid;
BEGIN
  SELECT b.current_version_id INTO previous
    FROM vop_branches b
   WHERE b.org_id = NEW.org_id AND b.vop_id = NEW.vop_id AND b.name = branch_name;
  INSERT INTO vop_version_links
    (org_id, vop_id, version_id, branch, parent_id, merge_parent_id, approver_id, approver_client)
  VALUES (
    NEW.org_id, NEW.vop_id, NEW.id, branch_name,
    coalesce(nullif(current_setting('app.vops_parent', true), '')::uuid, previous),
    nullif(current_setting('app.vops_merge_parent', true), '')::uuid,
    nullif(current_setting('app.vops_approver', true), '')::uuid,
    nullif(current_setting('app.vops_approver_client', true), ''));
  RETURN NEW;
END
$$;

CREATE TRIGGER vop_version_link AFTER INSERT ON versions
  FOR EACH ROW EXECUTE FUNCTION link_vop_version();

CREATE TRIGGER vop_version_links_immutable BEFORE UPDATE OR DELETE ON vop_version_links
  FOR EACH ROW EXECUTE FUNCTION refuse_immutable_change();

-- A secret name may exist without a value (a remix copies names, never values).
ALTER TABLE vop_secrets ALTER COLUMN encrypted_value DROP NOT NULL;

ALTER TABLE vops
  ADD COLUMN source_visibility text NOT NULL DEFAULT 'private'
    CHECK (source_visibility IN ('private','unlisted','public'));

CREATE TABLE vop_remixes (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  source_org_id uuid NOT NULL,
  source_vop_id uuid NOT NULL,
  source_version_id uuid NOT NULL,
  source_address text NOT NULL,
  source_name text NOT NULL,
  include_rows boolean NOT NULL DEFAULT false,
  initialized boolean NOT NULL DEFAULT false,
  schema_copied boolean NOT NULL DEFAULT false,
  failure_code text,
  PRIMARY KEY (org_id, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (source_org_id, source_vop_id, source_version_id)
    REFERENCES versions (org_id, vop_id, id)
);

-- The target branch ties a request to its vop, so there is no separate key to vops.
CREATE TABLE vop_change_requests (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  id uuid NOT NULL,
  target_branch text NOT NULL,
  originating_org_id uuid NOT NULL,
  originating_vop_id uuid NOT NULL,
  originating_branch text NOT NULL,
  originating_version_id uuid NOT NULL,
  base_version_id uuid NOT NULL,
  title text NOT NULL CHECK (length(btrim(title)) BETWEEN 1 AND 200),
  main_file text NOT NULL,
  files jsonb NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL,
  client text NOT NULL,
  applied_version_id uuid,
  approver_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  applied_at timestamptz,
  PRIMARY KEY (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, target_branch) REFERENCES vop_branches (org_id, vop_id, name),
  FOREIGN KEY (org_id, vop_id, base_version_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (org_id, vop_id, applied_version_id) REFERENCES versions (org_id, vop_id, id),
  FOREIGN KEY (originating_org_id, originating_vop_id, originating_version_id)
    REFERENCES versions (org_id, vop_id, id)
);

-- Preview labels are unique per organisation, so (org_slug, name) finds at most one row.
CREATE VIEW vop_host_catalogue AS
  SELECT v.id AS vop_id,
         v.org_id,
         o.slug AS org_slug,
         b.preview_label AS name,
         v.deleted_at IS NOT NULL AS tombstoned,
         b.name AS branch,
         b.current_version_id
    FROM vops v
    JOIN orgs o ON o.id = v.org_id
    JOIN vop_branches b ON b.org_id = v.org_id AND b.vop_id = v.id;

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['vop_branches','vop_version_links','vop_remixes',
                           'vop_change_requests'] LOOP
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

-- The platform's claims on a branch's preview host follow the vop's deletion and recovery;
-- the vop lifecycle clears the mark once they have.
ALTER TABLE vop_branches ADD COLUMN claim_sync_pending boolean NOT NULL DEFAULT false;

CREATE FUNCTION mark_branch_claim_sync() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL) THEN
    UPDATE vop_branches SET claim_sync_pending = true
     WHERE org_id = NEW.org_id AND vop_id = NEW.id AND name <> 'main';
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER vop_preview_claim_sync AFTER UPDATE OF deleted_at ON vops
  FOR EACH ROW EXECUTE FUNCTION mark_branch_claim_sync();

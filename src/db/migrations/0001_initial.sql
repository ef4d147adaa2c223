-- The core of the control plane: organisations, their vops, every saved version, the working
-- files, triggers, bypass tokens and the append-only history.
--
-- Constraints that later migrations drop by the server's default name stay unnamed here.

CREATE TABLE orgs (
  id uuid PRIMARY KEY,
  slug text NOT NULL UNIQUE CHECK (slug ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE vops (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL REFERENCES orgs (id),
  owner_member_id uuid NOT NULL,
  name text NOT NULL CHECK (name ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  audience text NOT NULL DEFAULT 'members' CHECK (audience IN ('members','invited','public')),
  main_file text NOT NULL,
  current_version_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  last_run_at timestamptz,
  deleted_at timestamptz,
  recover_until timestamptz,
  UNIQUE (org_id, id),
  -- A name is never reused in its organisation, not even after the vop is deleted.
  UNIQUE (org_id, name),
  CHECK ((deleted_at IS NULL) = (recover_until IS NULL))
);

CREATE TABLE versions (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  sequence bigint NOT NULL CHECK (sequence > 0),
  main_file text NOT NULL,
  files jsonb NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  restored_from uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (org_id, vop_id, id),
  UNIQUE (org_id, vop_id, sequence),
  CHECK (jsonb_typeof(files) = 'object' AND files ? main_file),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  FOREIGN KEY (org_id, vop_id, restored_from) REFERENCES versions (org_id, vop_id, id)
);

-- Deferred: a vop's first version is inserted after the vop row that points at it.
ALTER TABLE vops ADD CONSTRAINT current_version_belongs_to_vop
  FOREIGN KEY (org_id, id, current_version_id) REFERENCES versions (org_id, vop_id, id)
  DEFERRABLE INITIALLY DEFERRED;

CREATE TABLE files (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  path text NOT NULL,
  content text NOT NULL,
  PRIMARY KEY (org_id, vop_id, path),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE TABLE triggers (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  file_path text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('request','schedule','inbox')),
  enabled boolean NOT NULL DEFAULT true,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (org_id, vop_id, file_path, kind),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id),
  -- Deferred because a save replaces the file set whole (delete, then insert).
  FOREIGN KEY (org_id, vop_id, file_path) REFERENCES files (org_id, vop_id, path)
    DEFERRABLE INITIALLY DEFERRED
);

CREATE TABLE bypass_tokens (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  name text NOT NULL CHECK (name ~ '^[A-Za-z0-9_.-]{1,64}$'),
  token_hash bytea NOT NULL UNIQUE CHECK (octet_length(token_hash) = 32),
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE UNIQUE INDEX active_bypass_name ON bypass_tokens (org_id, vop_id, name)
  WHERE revoked_at IS NULL;

CREATE TABLE history_events (
  sequence bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id uuid NOT NULL UNIQUE,
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  kind text NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  details jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE INDEX history_by_vop ON history_events (org_id, vop_id, sequence);

-- Runs with the caller's rights: the refusal holds for the owning login and the service role
-- alike, since nobody is meant to change these rows.
CREATE FUNCTION refuse_immutable_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'immutable record: %', TG_TABLE_NAME USING ERRCODE = '23514';
END
$$;

CREATE TRIGGER versions_immutable BEFORE UPDATE OR DELETE ON versions
  FOR EACH ROW EXECUTE FUNCTION refuse_immutable_change();

CREATE TRIGGER history_immutable BEFORE UPDATE OR DELETE ON history_events
  FOR EACH ROW EXECUTE FUNCTION refuse_immutable_change();

-- FORCE makes the policies bind the owning login too, which is the service's own login.
DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['orgs','vops','versions','files','triggers','bypass_tokens','history_events'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
    EXECUTE format($p$CREATE POLICY service_access ON %I FOR ALL
      USING (current_setting('app.service_role', true) = 'service')
      WITH CHECK (current_setting('app.service_role', true) = 'service')$p$, t);
    IF t <> 'orgs' THEN
      EXECUTE format($p$CREATE POLICY tenant_access ON %I FOR ALL
        USING (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)
        WITH CHECK (org_id = NULLIF(current_setting('app.current_org_id', true), '')::uuid)$p$, t);
    END IF;
  END LOOP;
END
$$;

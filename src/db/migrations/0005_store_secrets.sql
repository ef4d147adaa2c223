-- Secrets of vops and organisation groups, and the credentials of each vop's own database.
-- Every value column holds a sealed value; no plain secret text is ever stored.

-- SQL a vop runs under its own login may create objects only in its own schema.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;

-- Runs with the rights of its caller, the service's login, which holds CREATEROLE.
CREATE FUNCTION provision_vop_store(schema_name text, role_name text, password text)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF schema_name IS NULL OR schema_name !~ '^vop_[0-9a-f]{32}$'
     OR role_name IS DISTINCT FROM schema_name THEN
    RAISE EXCEPTION 'invalid store scope';
  END IF;
  -- The server quotes the text of a failed dynamic statement in the error's context, which
  -- reaches the server log and the caller; this one holds the password, so its failure is
  -- raised again with the same code and message but without the statement.
  BEGIN
    EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L NOSUPERUSER NOCREATEDB NOCREATEROLE '
                   'NOINHERIT NOREPLICATION NOBYPASSRLS', role_name, password);
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION USING ERRCODE = SQLSTATE, MESSAGE = SQLERRM;
  END;
  EXECUTE format('GRANT %I TO %I', role_name, current_user);
  EXECUTE format('CREATE SCHEMA %I AUTHORIZATION %I', schema_name, role_name);
  EXECUTE format('ALTER ROLE %I SET search_path TO %I, pg_catalog', role_name, schema_name);
  EXECUTE format('REVOKE %I FROM %I', role_name, current_user);
END
$$;

REVOKE ALL ON FUNCTION provision_vop_store(text, text, text) FROM PUBLIC;

CREATE TABLE vop_store_databases (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  schema_name text NOT NULL UNIQUE,
  role_name text NOT NULL UNIQUE,
  encrypted_password bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE TABLE vop_secrets (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  name text NOT NULL CHECK (name ~ '^[A-Z][A-Z0-9_]{0,127}$'),
  encrypted_value bytea NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, vop_id, name),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE TABLE org_secret_groups (
  org_id uuid NOT NULL REFERENCES orgs (id),
  id uuid NOT NULL,
  name text NOT NULL CHECK (length(btrim(name)) BETWEEN 1 AND 128),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE org_group_secrets (
  org_id uuid NOT NULL,
  group_id uuid NOT NULL,
  name text NOT NULL CHECK (name ~ '^[A-Z][A-Z0-9_]{0,127}$'),
  encrypted_value bytea NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, group_id, name),
  FOREIGN KEY (org_id, group_id) REFERENCES org_secret_groups (org_id, id)
);

CREATE TABLE org_secret_group_memberships (
  org_id uuid NOT NULL,
  group_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  PRIMARY KEY (org_id, group_id, vop_id),
  FOREIGN KEY (org_id, group_id) REFERENCES org_secret_groups (org_id, id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

CREATE TABLE org_secret_history (
  sequence bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  org_id uuid NOT NULL REFERENCES orgs (id),
  group_id uuid NOT NULL,
  kind text NOT NULL,
  author_kind text NOT NULL CHECK (author_kind IN ('member','colleague','connection')),
  author_id uuid NOT NULL CHECK (author_id <> '00000000-0000-0000-0000-000000000000'),
  client text NOT NULL CHECK (length(btrim(client)) BETWEEN 1 AND 128),
  details jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (org_id, group_id) REFERENCES org_secret_groups (org_id, id)
);

CREATE TRIGGER org_secret_history_immutable BEFORE UPDATE OR DELETE ON org_secret_history
  FOR EACH ROW EXECUTE FUNCTION refuse_immutable_change();

CREATE TABLE secret_recovery (
  id uuid PRIMARY KEY,
  org_id uuid NOT NULL REFERENCES orgs (id),
  scope_id uuid NOT NULL,
  scope_kind text NOT NULL CHECK (scope_kind IN ('vop','group')),
  name text NOT NULL,
  encrypted_value bytea NOT NULL,
  recover_until timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE vop_secret_refresh (
  org_id uuid NOT NULL,
  vop_id uuid NOT NULL,
  pending boolean NOT NULL DEFAULT true,
  PRIMARY KEY (org_id, vop_id),
  FOREIGN KEY (org_id, vop_id) REFERENCES vops (org_id, id)
);

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['vop_store_databases','vop_secrets','org_secret_groups',
                           'org_group_secrets','org_secret_group_memberships',
                           'org_secret_history','secret_recovery','vop_secret_refresh'] LOOP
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

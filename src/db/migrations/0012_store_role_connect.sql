-- The database may deny CONNECT to PUBLIC, so a vop's login is granted it by name.
CREATE OR REPLACE FUNCTION provision_vop_store(schema_name text, role_name text, password text)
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
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), role_name);
  EXECUTE format('GRANT %I TO %I', role_name, current_user);
  EXECUTE format('CREATE SCHEMA %I AUTHORIZATION %I', schema_name, role_name);
  EXECUTE format('ALTER ROLE %I SET search_path TO %I, pg_catalog', role_name, schema_name);
  EXECUTE format('REVOKE %I FROM %I', role_name, current_user);
END
$$;

REVOKE ALL ON FUNCTION provision_vop_store(text, text, text) FROM PUBLIC;

-- The host catalogue for a separate, read-only router login. From PostgreSQL 15 the view reads
-- its tables with the caller's rights and row-level security, not with its owner's.
DO $$
BEGIN
  IF current_setting('server_version_num')::integer >= 150000 THEN
    EXECUTE 'ALTER VIEW vop_host_catalogue SET (security_invoker = true)';
  END IF;

  -- The router role is made outside the migrations; one made after this has run gets nothing
  -- from here.
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'brevant_vops_router') THEN
    GRANT SELECT ON vop_host_catalogue TO brevant_vops_router;
    GRANT SELECT (org_id, vop_id, name, preview_label, current_version_id)
      ON vop_branches TO brevant_vops_router;
    DROP POLICY IF EXISTS vops_router_read_vop_branches ON vop_branches;
    CREATE POLICY vops_router_read_vop_branches ON vop_branches FOR SELECT
      TO brevant_vops_router USING (true);
  END IF;
END
$$;

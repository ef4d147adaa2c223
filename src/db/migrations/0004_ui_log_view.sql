-- The workspace reads log lines through this view. It has no policies of its own: it shows
-- what the policies of vop_logs admit.
DO $$
BEGIN
  IF to_regclass('vop_log_lines') IS NULL AND to_regclass('vop_logs') IS NOT NULL THEN
    CREATE VIEW vop_log_lines AS
      SELECT org_id, vop_id, event_id, run_id, version_id, stream, message, created_at
        FROM vop_logs;
  END IF;
END
$$;

-- Visits to a vop's address are listed among its runs.
ALTER TABLE trigger_runs DROP CONSTRAINT trigger_runs_kind_check;
ALTER TABLE trigger_runs ADD CONSTRAINT trigger_runs_kind_check
  CHECK (kind IN ('schedule','inbox','request'));

ALTER TABLE trigger_runs DROP CONSTRAINT trigger_runs_source_check;
ALTER TABLE trigger_runs ADD CONSTRAINT trigger_runs_source_check
  CHECK (source IN ('schedule','run_now','inbox','request'));

CREATE INDEX request_run_recent ON trigger_runs (org_id, vop_id, status, created_at)
  WHERE kind = 'request';

-- kvar-main watch mode: wake the watchers when the inventory changes (optional).
--
-- Every committed change of a table that a pass reads sends one notification on channel
-- kvar_inventory; each `kvar-main --watch` that listens starts a pass soon after. Without
-- these triggers the watchers still converge through their safety-net interval, as the timer
-- does.
--
-- Install (or re-install: running this file again changes nothing), as the owner of the tables:
--   psql -v ON_ERROR_STOP=1 -h DBHOST -U OWNER -d DBNAME -f notify.sql
-- Remove: notify-remove.sql, beside this file, the same way.
--
-- The tables are taken to be in schema public (the pass names them without a schema, so they
-- resolve through the default search_path); change "public." below if yours live elsewhere,
-- in notify-remove.sql too.
--
-- The payload is empty on purpose: notifications are delivered at commit, and PostgreSQL folds
-- identical notifications of one transaction into one, so a transaction that rewrites many
-- rows of several tables wakes each watcher once. The triggers are per statement, not per row,
-- for the same reason. A statement that changes no row notifies too (one extra pass, no harm).

BEGIN;

-- The first install has no triggers to drop; that is no news worth a NOTICE.
SET LOCAL client_min_messages = warning;

CREATE OR REPLACE FUNCTION public.kvar_inventory_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- Qualified, so a writer's search_path cannot send this anywhere else.
    PERFORM pg_catalog.pg_notify('kvar_inventory', '');
    RETURN NULL;
END
$$;

COMMENT ON FUNCTION public.kvar_inventory_notify() IS
    'kvar-main watch mode: NOTIFY kvar_inventory after a change of an inventory table';

-- One trigger on each table a pass reads; edit the schema or the list here.
DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['instances_new', 'client_info', 'apps_settings', 'ips', 'zt_info',
                             'manual_info'] LOOP
        EXECUTE format('DROP TRIGGER IF EXISTS kvar_inventory_notify ON public.%I', t);
        EXECUTE format('CREATE TRIGGER kvar_inventory_notify'
                       ' AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON public.%I'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION public.kvar_inventory_notify()', t);
    END LOOP;
END
$$;

COMMIT;

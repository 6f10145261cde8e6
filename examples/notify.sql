-- kvar-main watch mode: wake the watchers when the inventory changes (optional).
--
-- Every committed change of a table that a pass reads sends one notification on channel
-- kvar_inventory, naming what it touches, and bumps the versions of a small change table; each
-- `kvar-main --watch` whose host is named starts a pass soon after. Without these triggers the
-- watchers still converge through their safety-net interval, as the timer does.
--
-- Install (or re-install: running this file again changes nothing), as the owner of the tables:
--   psql -v ON_ERROR_STOP=1 -h DBHOST -U OWNER -d DBNAME -f notify.sql
-- then let the passes' user read the change table (a watcher that cannot read it says so once
-- and relies on the notifications and its safety net):
--   GRANT SELECT ON public.kvar_inventory_changes TO PASS_USER;
-- Remove: notify-remove.sql, beside this file, the same way.
--
-- The tables are taken to be in schema public (the pass names them without a schema, so they
-- resolve through the default search_path); change "public." below if yours live elsewhere,
-- in notify-remove.sql too.
--
-- What a change touches, one scope a line in the payload and one row each in the change table:
--   instance:NAME  a client of that instance (client_info.waf_instance, through the client's
--                  apps_settings rows and through their resources' manual_info / zt_info rows)
--                  or an instances_new row of it;
--   host:NAME      an instances_new row of that host (an instance given to it or taken away);
--   *              every host: ips, TRUNCATE, a client whose waf_instance is empty, or a list
--                  that does not fit in a notification (8000 bytes).
-- A change that touches no client of any instance (a resource no apps_settings row names, an
-- UPDATE that matched no row) notifies nobody. A watcher takes an empty payload (an install of
-- an older version of this file) as "*".
--
-- The triggers run once per statement, on the statement's old and new rows (transition
-- tables), so a statement that rewrites many rows costs one notification. PostgreSQL folds
-- identical notifications of one transaction into one.
--
-- The change table (kvar_inventory_changes) holds a version per scope, bumped by each statement
-- that names it. The writer holds the rows it bumped until it commits: two transactions that
-- change two instances each, in two statements and in opposite orders, can deadlock there (one
-- is aborted); change several instances in one statement or in one fixed order. A watcher behind a pooler that drops notifications (PgBouncer in transaction
-- pooling) or on a hot standby (which refuses LISTEN) reads its own scopes there instead, by
-- the primary key.

BEGIN;

-- The first install has no triggers to drop; that is no news worth a NOTICE.
SET LOCAL client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.kvar_inventory_changes (
    scope text PRIMARY KEY,
    version bigint NOT NULL,
    changed_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);

COMMENT ON TABLE public.kvar_inventory_changes IS
    'kvar-main watch mode: a version per instance, host and * (all), bumped by each change';

-- SECURITY DEFINER, so that a writer of the inventory needs no right on the change table; the
-- fixed search_path and the qualified names keep a writer's search_path from sending any of it
-- elsewhere.
CREATE OR REPLACE FUNCTION public.kvar_inventory_notify() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    -- The scopes of a set of rows; %1$I is the transition table (kvar_old or kvar_new).
    per_row text;
    client_scope constant text :=
        'CASE WHEN c.waf_instance = '''' THEN ''*'' ELSE ''instance:'' || c.waf_instance END';
    sides text[];
    side text;
    part text[];
    scopes text[] := '{}';
    payload text;
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        scopes := ARRAY['*'];
    ELSE
        per_row := CASE
            WHEN TG_TABLE_NAME = 'instances_new' THEN
                'SELECT ''instance:'' || instance FROM %1$I WHERE instance IS NOT NULL'
                ' UNION ALL SELECT ''host:'' || hostname FROM %1$I WHERE hostname IS NOT NULL'
            WHEN TG_TABLE_NAME = 'client_info' THEN
                'SELECT ' || client_scope || ' FROM %1$I c WHERE c.waf_instance IS NOT NULL'
            WHEN TG_TABLE_NAME = 'apps_settings' THEN
                'SELECT ' || client_scope || ' FROM %1$I a'
                ' JOIN public.client_info c ON c.client_title = a.client_title'
                ' WHERE c.waf_instance IS NOT NULL'
            WHEN TG_TABLE_NAME IN ('manual_info', 'zt_info') THEN
                'SELECT ' || client_scope || ' FROM %1$I r'
                ' JOIN public.apps_settings a ON a.l7resourceid = r.sid'
                ' JOIN public.client_info c ON c.client_title = a.client_title'
                ' WHERE c.waf_instance IS NOT NULL'
            -- ips (every host's networks), or a table this file does not know: every host.
            ELSE 'SELECT ''*'' FROM %1$I'
        END;
        sides := CASE TG_OP WHEN 'INSERT' THEN ARRAY['kvar_new'] WHEN 'DELETE' THEN ARRAY['kvar_old']
                 ELSE ARRAY['kvar_old', 'kvar_new'] END;
        FOREACH side IN ARRAY sides LOOP
            EXECUTE format('SELECT pg_catalog.array_agg(s) FROM (' || per_row || ') AS x(s)', side)
                INTO part;
            scopes := scopes || part;
        END LOOP;
        SELECT pg_catalog.array_agg(DISTINCT s ORDER BY s) INTO scopes
            FROM pg_catalog.unnest(scopes) AS u(s);
        IF scopes IS NULL THEN
            RETURN NULL;
        END IF;
    END IF;
    payload := pg_catalog.array_to_string(scopes, E'\n');
    -- A name with a line break cannot be told apart in the payload; a long list does not fit.
    IF '*' = ANY (scopes) OR pg_catalog.octet_length(payload) >= 8000
       OR pg_catalog.strpos(pg_catalog.array_to_string(scopes, ''), E'\n') > 0 THEN
        scopes := ARRAY['*'];
        payload := '*';
    END IF;
    -- In the scopes' order, so that two writers never wait on each other's rows in a circle.
    INSERT INTO public.kvar_inventory_changes AS t (scope, version, changed_at)
        SELECT s, 1, pg_catalog.now() FROM pg_catalog.unnest(scopes) AS u(s) ORDER BY s
        ON CONFLICT (scope) DO UPDATE SET version = t.version OPERATOR(pg_catalog.+) 1,
                                          changed_at = excluded.changed_at;
    PERFORM pg_catalog.pg_notify('kvar_inventory', payload);
    RETURN NULL;
END
$$;

COMMENT ON FUNCTION public.kvar_inventory_notify() IS
    'kvar-main watch mode: NOTIFY kvar_inventory with the scopes a change touches';

-- Four triggers on each table a pass reads (PostgreSQL gives transition tables to a trigger of
-- one event only); edit the schema or the list here.
DO $$
DECLARE
    t text;
    trig text;
BEGIN
    FOREACH t IN ARRAY ARRAY['instances_new', 'client_info', 'apps_settings', 'ips', 'zt_info',
                             'manual_info'] LOOP
        -- kvar_inventory_notify: the one trigger of the earlier versions of this file.
        FOREACH trig IN ARRAY ARRAY['kvar_inventory_notify', 'kvar_inventory_insert',
                                    'kvar_inventory_update', 'kvar_inventory_delete',
                                    'kvar_inventory_truncate'] LOOP
            EXECUTE format('DROP TRIGGER IF EXISTS %I ON public.%I', trig, t);
        END LOOP;
        EXECUTE format('CREATE TRIGGER kvar_inventory_insert AFTER INSERT ON public.%I'
                       ' REFERENCING NEW TABLE AS kvar_new'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION public.kvar_inventory_notify()', t);
        EXECUTE format('CREATE TRIGGER kvar_inventory_update AFTER UPDATE ON public.%I'
                       ' REFERENCING OLD TABLE AS kvar_old NEW TABLE AS kvar_new'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION public.kvar_inventory_notify()', t);
        EXECUTE format('CREATE TRIGGER kvar_inventory_delete AFTER DELETE ON public.%I'
                       ' REFERENCING OLD TABLE AS kvar_old'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION public.kvar_inventory_notify()', t);
        EXECUTE format('CREATE TRIGGER kvar_inventory_truncate AFTER TRUNCATE ON public.%I'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION public.kvar_inventory_notify()', t);
    END LOOP;
END
$$;

COMMIT;

-- kvar-main watch mode: remove what notify.sql installed. Safe to run more than once, and on a
-- database that never had it. The watchers keep working on their safety-net interval.
--   psql -v ON_ERROR_STOP=1 -h DBHOST -U OWNER -d DBNAME -f notify-remove.sql
--
-- CASCADE drops exactly the triggers that call the function, on whichever tables they are, and
-- nothing else; the change table goes with them.

BEGIN;

-- Nothing to drop is no news worth a NOTICE.
SET LOCAL client_min_messages = warning;

DROP FUNCTION IF EXISTS public.kvar_inventory_notify() CASCADE;
DROP TABLE IF EXISTS public.kvar_inventory_changes;

COMMIT;

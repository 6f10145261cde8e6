-- Notifies channel kvar_inventory on commit of a change to manual_info or client_info, so that
-- kvar-main --watch starts a pass. Only these two tables so far; the other inventory tables are
-- not covered yet.
CREATE OR REPLACE FUNCTION kvar_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM pg_notify('kvar_inventory', ''); RETURN NULL; END $$;
DROP TRIGGER IF EXISTS kvar_notify ON manual_info;
CREATE TRIGGER kvar_notify AFTER INSERT OR UPDATE OR DELETE ON manual_info FOR EACH STATEMENT EXECUTE FUNCTION kvar_notify();
DROP TRIGGER IF EXISTS kvar_notify ON client_info;
CREATE TRIGGER kvar_notify AFTER INSERT OR UPDATE OR DELETE ON client_info FOR EACH STATEMENT EXECUTE FUNCTION kvar_notify();

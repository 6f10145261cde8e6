-- A generated inventory for the whole-pass benchmark. psql variables: :host (this machine's host
-- name), :clients (number of clients), :every (every such client is a container client, the
-- others Lua WAF clients), :resources (resources per Lua WAF client), :kvar_resources and
-- :containers (resources and containers per container client). Every resource is a manual one;
-- every fifth Lua WAF client carries operator texts.
\i tests/support/schema.sql

INSERT INTO instances_new (hostname, instance) VALUES (:'host', 'bench');

INSERT INTO ips (id, antibot_networks, waf_networks) VALUES
    (1, '{198.51.100.0/24,203.0.113.0/24}', '{192.0.2.0/24}');

CREATE TEMP TABLE bench_clients AS
SELECT i,
       format('c%s', lpad(i::text, 5, '0')) AS title,
       CASE WHEN i % :every = 0 THEN 'kvar' ELSE 'sw' END AS vendor
FROM generate_series(1, :clients) AS i;

INSERT INTO client_info (containers_count, kvar_config, client_title, fluent_bit_port, waf_instance)
SELECT CASE WHEN vendor = 'kvar' THEN :containers ELSE 1 END, NULL, title, NULL, 'bench'
FROM bench_clients;

CREATE TEMP TABLE bench_resources AS
SELECT c.i, c.title, c.vendor, c.i * 10 + k AS id, k
FROM bench_clients c
CROSS JOIN LATERAL generate_series(1, CASE WHEN c.vendor = 'kvar' THEN :kvar_resources ELSE :resources END) AS k;

INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,
                           custom_input_https_ports, server_nginx_custom, location_nginx_custom,
                           server_directives_nginx_custom, max_fails, fail_timeout)
SELECT id, true, vendor, title, 'manual', '{443}',
       CASE WHEN vendor = 'sw' AND i % 5 = 0 AND k = 1
            THEN E'proxy_set_header X-Bench "on";\nproxy_read_timeout 90s;' END,
       CASE WHEN vendor = 'sw' AND i % 5 = 0 AND k = 2
            THEN E'location /static/ {\n    proxy_pass http://127.0.0.1:8000;\n}' END,
       CASE WHEN vendor = 'sw' AND i % 5 = 0 AND k = 3
            THEN E'client_max_body_size 16m;\nproxy_read_timeout 120s;' END,
       3, 30
FROM bench_resources;

INSERT INTO manual_info (sid, domain_name, aliases, origins)
SELECT id, format('r%s.%s.example', id, title), format('["www.r%s.%s.example"]', id, title),
       format('[{"ip": "198.51.100.%s", "weight": 1, "mode": ""}, '
              '{"ip": "198.51.100.%s", "weight": 1, "mode": "backup"}]',
              (id % 200) + 1, (id % 200) + 2)
FROM bench_resources;

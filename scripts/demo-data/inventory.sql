-- A small sample inventory for the demo. psql variable :host is this machine's host name.
\i tests/support/schema.sql

INSERT INTO instances_new (hostname, instance) VALUES
    (:'host', 'waf-a'),
    (:'host', 'waf-b'),
    ('another-host', 'waf-c');

INSERT INTO ips (id, antibot_networks, waf_networks) VALUES
    (1, '{198.51.100.0/24,203.0.113.0/24}', '{192.0.2.0/24}');

INSERT INTO client_info (containers_count, kvar_config, client_title, fluent_bit_port, waf_instance) VALUES
    (2, NULL, 'acme', 24224, 'waf-a'),
    (1, NULL, 'shop', NULL, 'waf-a'),
    (1, NULL, 'blog', NULL, 'waf-b'),
    (1, 'kvar://demo-agent:demo-secret@kvar-hub.example.test:8443/news', 'news', NULL, 'waf-b'),
    (1, NULL, 'elsewhere', NULL, 'waf-c');

INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,
                           custom_input_https_ports, custom_output_http_ports,
                           custom_output_https_ports, server_nginx_custom, max_fails, fail_timeout) VALUES
    -- acme: container vendor, one auto resource served from the cache, one manual. The demo
    -- serves api.acme.example's origin on ports 8081 and 8444: the front holds 80 and 443.
    (101, true, 'kvar', 'acme', 'auto', NULL, NULL, NULL, NULL, NULL, NULL),
    (102, true, 'kvar', 'acme', 'manual', NULL, '{8081}', '{8444}', NULL, NULL, NULL),
    -- shop: Lua WAF vendor, a manual resource and a disabled one
    (201, true, 'sw', 'shop', 'manual', '{443}', NULL, NULL, NULL, 3, 30),
    (202, false, 'sw', 'shop', 'auto', NULL, NULL, NULL, NULL, NULL, NULL),
    -- blog: Lua WAF vendor, an auto resource served from a fresh cache entry
    (301, true, ' SW ', 'blog', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
    -- news: container vendor, one container, an auto resource from the cache on a custom HTTPS port
    (401, true, 'kvar', 'news', 'auto', '{443,8443}', NULL, NULL, NULL, 2, 10);

INSERT INTO zt_info (sid, domain_name, aliases, origins, updated_at) VALUES
    (101, 'acme.example', '["www.acme.example"]',
     '[{"ip": "198.51.100.10", "weight": 1, "mode": "primary"}]', now()),
    (301, 'blog.example', '["www.blog.example"]',
     '[{"ip": "198.51.100.30", "weight": 2, "mode": ""}, {"ip": "198.51.100.31", "weight": 1, "mode": "backup"}]',
     now()),
    (401, 'news.example', '["www.news.example"]',
     '[{"ip": "198.51.100.40", "weight": 1, "mode": ""}]', now());

INSERT INTO manual_info (sid, domain_name, aliases, origins) VALUES
    (102, 'api.acme.example', '[]', '[{"ip": "198.51.100.11", "weight": 1, "mode": ""}]'),
    (201, 'shop.example', '["www.shop.example", "m.shop.example"]',
     '[{"ip": "198.51.100.20", "weight": 5, "mode": ""}]');

-- The inventory tables as this program reads them.
CREATE TABLE instances_new (
    hostname text NOT NULL,
    instance text NOT NULL
);

CREATE TABLE client_info (
    containers_count integer,
    kvar_config text,
    client_title text NOT NULL,
    fluent_bit_port integer,
    waf_instance text
);

CREATE TABLE apps_settings (
    l7resourceid bigint,
    waf_enabled boolean,
    waf_vendor text,
    custom_input_http_ports bigint[],
    custom_input_https_ports bigint[],
    custom_output_http_ports bigint[],
    custom_output_https_ports bigint[],
    upstream_angie_custom text,
    server_nginx_custom text,
    server_angie_custom text,
    client_title text NOT NULL,
    upstream_nginx_custom text,
    location_angie_custom text,
    location_nginx_custom text,
    server_directives_angie_custom text,
    server_directives_nginx_custom text,
    sni bigint,
    mode text,
    ssl_enabled boolean,
    custom_angie_ssl text,
    max_fails bigint,
    fail_timeout bigint
);

CREATE TABLE ips (
    id integer PRIMARY KEY,
    antibot_networks text[],
    waf_networks text[]
);

CREATE TABLE zt_info (
    sid bigint PRIMARY KEY,
    domain_name text,
    aliases text,
    origins text,
    updated_at timestamp with time zone
);

CREATE TABLE manual_info (
    sid bigint PRIMARY KEY,
    domain_name text,
    aliases text,
    origins text
);

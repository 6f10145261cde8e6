#!/usr/bin/env bash
# Lays out, under a sandbox root, what the host's solidwall-nginx provides and kvar-main expects
# to find: the main configuration that loads the Lua module and includes site-enabled, the empty
# site-available and site-enabled directories, a self-signed ssl/cert.pem and ssl/key.pem, an
# empty user/server.conf, conf/templates, and a Lua module solidwall.waf.nginx that passes every
# request on to its backend. The static/ include files are kvar-main's to write.
#
#   tests/support/solidwall_sandbox.sh ROOT
#
# Existing files are kept, so the script can run again on the same root.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi
mkdir -p "$1"
root=$(cd "$1" && pwd)
conf_dir=$root/etc/solidwall-nginx
state_dir=$root/var/lib/solidwall-nginx
modules=/usr/lib/nginx/modules

mkdir -p "$conf_dir"/{site-available,site-enabled,ssl,user,conf/templates,lua/solidwall/waf/nginx} \
  "$state_dir" "$root/var/log/solidwall" "$root/var/log/solidwall-nginx" "$root/standins"

[ -e "$conf_dir/user/server.conf" ] || : >"$conf_dir/user/server.conf"

if [ ! -s "$conf_dir/ssl/cert.pem" ] || [ ! -s "$conf_dir/ssl/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=solidwall-sandbox" -keyout "$conf_dir/ssl/key.pem" -out "$conf_dir/ssl/cert.pem" \
    >/dev/null 2>&1
fi

# Workers started by root would run as nobody and could not read a private sandbox.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"

if [ ! -e "$conf_dir/nginx.conf" ]; then
  cat >"$conf_dir/nginx.conf" <<CONF
# Main configuration of the solidwall-nginx stand-in for the sandbox $root
load_module $modules/ndk_http_module.so;
load_module $modules/ngx_http_lua_module.so;
$user_line
worker_processes 1;
pid "$state_dir/nginx.pid";
error_log "$root/var/log/solidwall-nginx/error.log";

events {
    worker_connections 256;
}

http {
    lua_package_path "$conf_dir/lua/?.lua;;";
    access_log "$root/var/log/solidwall-nginx/access.log";
    client_body_temp_path "$state_dir/body";
    proxy_temp_path "$state_dir/proxy";
    fastcgi_temp_path "$state_dir/fastcgi";
    uwsgi_temp_path "$state_dir/uwsgi";
    scgi_temp_path "$state_dir/scgi";
    server_names_hash_bucket_size 128;

    include site-enabled/*;
}
CONF
fi

cat >"$conf_dir/lua/solidwall/waf/nginx.lua" <<'LUA'
-- Stand-in for the SolidWall WAF entry point. It inspects nothing: in the content phase it
-- passes the request on to the backend named in $BACKEND and relays the answer; the rewrite
-- and log phases do nothing.
local function forward()
    local backend = ngx.var.BACKEND or ""
    local host, port = backend:match("^https?://([^:/]+):(%d+)")
    if not host then
        ngx.log(ngx.ERR, "solidwall stand-in: no usable $BACKEND: ", backend)
        return ngx.exit(502)
    end
    ngx.req.read_body()
    local body = ngx.req.get_body_data() or ""
    local sock = ngx.socket.tcp()
    sock:settimeout(10000)
    local ok, err = sock:connect(host, tonumber(port))
    if not ok then
        ngx.log(ngx.ERR, "solidwall stand-in: backend ", backend, ": ", err)
        return ngx.exit(502)
    end
    local skip = { connection = true, ["content-length"] = true, ["transfer-encoding"] = true,
                   ["keep-alive"] = true, ["x-forwarded-for"] = true }
    local lines = { ngx.req.get_method() .. " " .. ngx.var.request_uri .. " HTTP/1.0" }
    for name, value in pairs(ngx.req.get_headers(100, true)) do
        if not skip[name:lower()] then
            local values = type(value) == "table" and value or { value }
            for _, v in ipairs(values) do lines[#lines + 1] = name .. ": " .. v end
        end
    end
    local forwarded = ngx.var.http_x_forwarded_for
    forwarded = forwarded and (forwarded .. ", " .. ngx.var.remote_addr) or ngx.var.remote_addr
    lines[#lines + 1] = "X-Forwarded-For: " .. forwarded
    lines[#lines + 1] = "Content-Length: " .. #body
    lines[#lines + 1] = "Connection: close"
    sock:send(table.concat(lines, "\r\n") .. "\r\n\r\n" .. body)
    local status_line = sock:receive("*l")
    local status = tonumber(status_line and status_line:match("^HTTP/%d%.%d (%d%d%d)"))
    if not status then
        sock:close()
        return ngx.exit(502)
    end
    ngx.status = status
    while true do
        local line = sock:receive("*l")
        if not line or line == "" then break end
        local k, v = line:match("^([^:]+):%s*(.*)$")
        if k and not skip[k:lower()] then ngx.header[k] = v end
    end
    local rest = sock:receive("*a")
    sock:close()
    ngx.print(rest or "")
end

return function()
    if ngx.get_phase() == "content" then return forward() end
end
LUA

cat >"$conf_dir/lua/solidwall/waf/nginx/external_api.lua" <<'LUA'
-- Stand-in for the WAF's own API location: answers that the WAF is there.
return function()
    ngx.header.content_type = "application/json"
    ngx.say('{"status":"ok"}')
end
LUA

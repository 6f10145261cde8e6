/*
 * Builds a container's main nginx config by filling a fixed template, and writes it only when the
 * content differs from what is there. The client title and container number are not passed in but
 * read out of the target path, and they form the host name and the access log name. The pod
 * address is the one value that may be random, so an address found in an earlier config can be
 * read back and handed in again. Reading it back is a separate step: generateNginxConf uses only
 * the address its caller gives it.
 */
#include "kvar/nginx_conf.h"

#include <random>

#include "core/fs.h"
#include "core/log.h"
#include "kvar/credential_files.h"
#include "text/file_hash.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The separator lines inside the http block hold four blanks; they are part of the format.
constexpr std::string_view kTemplate = R"(#user kvar;
master_process on;
worker_processes %d;
worker_rlimit_nofile 1048576;
daemon off;
load_module /opt/kvar/lib/ngx_wrapper.so;
env POD_IP=%s;
env KVAR_LOG_LEVEL=INFO;
env DEBUG=false;
env HOSTNAME=%s;
error_log stderr notice;
pid /opt/kvar/logs/nginx.pid;

events {
    worker_connections %d;
    accept_mutex off;
}

http {
    include /opt/kvar/conf/mime.types;
    default_type application/octet-stream;
    
    log_format waf escape=json
        '{'
        '"SID":$http_x_sid,'
        '"server_name":"$server_name",'
        '"app_name":"$host",'
        '"proxyed_to":"$upstream_addr",'
        '"upstream_status":"$upstream_status",'
        '"upstream_response_length":"$upstream_response_length",'
        '"upstream_response_time":"$upstream_response_time",'
        '"upstream_bytes_sent":"$upstream_bytes_sent",'
        '"server_port":$server_port,'
        '"server_addr":"$server_addr",'
        '"server_protocol":"$server_protocol",'
        '"remote_addr":"$remote_addr",'
        '"response_status_code":$status,'
        '"response_body_bytes_sent":$body_bytes_sent,'
        '"http_x_forwarded_for":"$http_x_forwarded_for",'
        '"uri":"$uri",'
        '"http_user_agent":"$http_user_agent",'
        '"query_string":"$query_string",'
        '"request_method":"$request_method",'
        '"request_time":$request_time,'
        '"@timestamp":"$time_iso8601"'
        '}';
    
    log_format main '$remote_addr - $remote_user [$time_local] "$request" '
                    '$status $body_bytes_sent "$http_referer" '
                    '"$http_user_agent" "$http_x_forwarded_for"';
    
    log_format main_upstream '$remote_addr - $remote_user [$time_local] "$request" '
                             '$status $body_bytes_sent "$http_referer" '
                             '"$http_user_agent" "$http_x_forwarded_for" $upstream_response_time';
    
    access_log /var/log/nginx/%s_access.log waf;
    
    client_max_body_size 0;
    sendfile on;
    gzip on;
    server_names_hash_bucket_size 512;
    server_tokens off;
    kvar_fallback 503;
    proxy_read_timeout 120s;
    proxy_send_timeout 120s;
    send_timeout 60s;
    keepalive_timeout 80s;
    keepalive_requests 1000;
    proxy_buffer_size 8k;
    proxy_buffers 8 8k;
    proxy_busy_buffers_size 16k;
    proxy_connect_timeout 60s;
    resolver_timeout 30s;
    
    geo $dollar {
        default "$";
    }
    
    map $http_upgrade $proxy_http_connection {
        default upgrade;
        '' '';
    }
    
    # Map для условного Connection header (используется в server блоках)
    map $http_upgrade $proxy_connection {
        default upgrade;
        '' '';
    }
    
    # Map для определения backend host из X-Original-Host заголовка
    map $http_x_original_host $backend_host {
        "" $host;
        default $http_x_original_host;
    }
    
    kvar_config %s;
    
    include /opt/kvar/conf/conf.d/*.conf;
}
)";

}  // namespace

// The view refers to a constant of static storage, so it stays valid for the whole run. The verbs
// in it are still unfilled.
std::string_view mainConfigTemplate() {
    return kTemplate;
}

// Plain values come back unchanged. Otherwise the whole value is wrapped in double quotes, inside
// which ";", braces, "#" and blanks lose their meaning: a;b"c becomes "a;b\"c".
std::string nginxConfigArgument(std::string_view value) {
    if (value.find_first_of(" ;{}#\"'\\") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        // Only these two need a backslash inside double quotes: a bare quote would end the string
        // early, and a bare backslash would act on the character after it.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string renderNginxConf(int64_t workerProcesses, std::string_view podIP,
                            std::string_view hostname, int64_t workerConnections,
                            std::string_view clientTitle, std::string_view connectionString) {
    // The arguments match the template's verbs by position, so a verb added or moved there needs
    // the same change here. The title becomes part of a log path: "acme" gives
    // /var/log/nginx/acme_access.log.
    return strf(kTemplate, workerProcesses, podIP, hostname, workerConnections, clientTitle,
                nginxConfigArgument(connectionString));
}

std::string podIPFromText(std::string_view text) {
    while (true) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.find("env POD_IP=") != std::string_view::npos) {
            // Always finds one, since the text just matched ends in "=".
            size_t eq = line.find('=');
            std::string_view value = line.substr(eq + 1);
            value = value.substr(0, value.find('='));
            // Done before the trim, so that blanks standing between the value and the ";" go too.
            if (value.ends_with(';')) value.remove_suffix(1);
            return std::string(trimSpace(value));
        }
        // The last line has no newline after it. Leaving here is what ends the loop: npos + 1
        // wraps to 0, so the step below would remove nothing and read the same line forever.
        if (nl == std::string_view::npos) return "";
        text.remove_prefix(nl + 1);
    }
}

// An unreadable file and a file without the line look the same to the caller. Passed on to
// generateNginxConf, the empty result leads to a new address.
std::string extractPodIPFromConfig(const std::string& path) {
    Result<std::string> text = readFile(path);
    if (!text) return "";
    return podIPFromText(*text);
}

// Splits the path at each "/" and then looks at the pieces by position.
// "/x/kvar-nginx/acme/kvar-agent002/nginx.conf" gives the title "acme" and the number "002".
ConfPathNames namesFromConfPath(std::string_view path) {
    ConfPathNames names;
    std::vector<std::string_view> parts;
    while (true) {
        size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        // The bounds test covers a path that ends in "kvar-nginx", which leaves the title as it
        // was.
        if (parts[i] == "kvar-nginx" && i + 1 < parts.size())
            names.clientTitle = std::string(parts[i + 1]);
        // 10 is the length of "kvar-agent", so the two must change together. The rest is kept as
        // text, with its leading zeros.
        if (parts[i].starts_with("kvar-agent"))
            names.containerNum = std::string(parts[i].substr(10));
    }
    return names;
}

std::string randomPodIP() {
    // Static, so the engine is seeded once and later calls continue its sequence. Draws change its
    // state without a lock, so calls must not overlap between threads.
    static std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> octet(1, 254);
    int a = octet(gen);
    int b = octet(gen);
    int c = octet(gen);
    return strf("135.%d.%d.%d", a, b, c);
}

// Settles the address first, then the names, then renders and writes.
Result<bool> generateNginxConf(const std::string& path, std::string_view connectionString,
                               std::string_view existingPodIP, const Config& cfg,
                               const BeforeWrite& before) {
    std::string podIP;
    // Keeping the known address is what lets an unchanged config compare equal. A fresh draw on
    // each call would alter the text and cause a write nearly every time.
    if (!existingPodIP.empty()) {
        podIP = std::string(existingPodIP);
        klog("    → Используется существующий POD_IP: %s", podIP);
    } else {
        podIP = randomPodIP();
        klog("    → Сгенерирован новый POD_IP: %s", podIP);
    }
    ConfPathNames names = namesFromConfPath(path);
    // With the title "acme" and the number "002" this is "kvar-acme-agent002".
    std::string hostname = strf("kvar-%s-agent%s", names.clientTitle, names.containerNum);
    klog("    → clientTitle=%s, containerNum=%s, hostname=%s", names.clientTitle,
         names.containerNum, hostname);
    return writeFileIfChanged(
        path,
        renderNginxConf(cfg.WorkerProcesses, podIP, hostname, cfg.WorkerConnections,
                        names.clientTitle, connectionString),
        before, kCredentialFileMode);
}

}  // namespace kvar

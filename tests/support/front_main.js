// What the host's script module provides to the front files, for the front nginx of the tests
// and the demo: the request's host name, lower case, without a port, with only the characters a
// host name may hold.
function sanitizeHost(r) {
    var host = (r.headersIn.host || '').toLowerCase();
    var colon = host.indexOf(':');
    if (colon >= 0) host = host.substring(0, colon);
    return host.replace(/[^a-z0-9.\-]/g, '');
}

export default { sanitizeHost };

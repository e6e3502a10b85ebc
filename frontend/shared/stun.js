// The STUN servers of every page's peer connections: one ICE server entry with
// the same two servers the hub's own connections use. A classic script, so
// that classic page scripts and modules alike read the one global.
const ICE_SERVERS = Object.freeze([
  Object.freeze({ urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] }),
]);

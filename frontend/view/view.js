// Viewer: one camera over a black window, for an OBS browser source. With
// ?peer=<id> it shows that camera only; without it, the first camera it
// learns of, and the next live one when that camera leaves, so that a
// source left open in OBS comes back by itself.
(() => {
  "use strict";

  const RECONNECT_MS = 2000;
  const GATHER_LIMIT_MS = 5000;

  const video = document.getElementById("v");
  const wait = document.getElementById("wait");
  const wanted = new URLSearchParams(location.search).get("peer") || null;

  let ws = null;
  let pc = null;
  // The camera this page shows or asked for; without ?peer= the first one
  // taken, kept across a reconnection so that the same camera comes back.
  let shown = null;
  const seen = new Set(); // cameras subscribed to on this socket
  const live = new Map(); // cameras known to be live, in the order learned

  function send(msg) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(msg));
    return true;
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const sock = new WebSocket(`${scheme}//${location.host}/ws`);
    ws = sock;
    sock.onopen = () => send({ type: "join", role: "downstream", name: "obs" });
    sock.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (_) {
        return;
      }
      onMessage(m);
    };
    // The hub ends this page's subscriptions with the socket: the next
    // socket subscribes again. The picture stays until then.
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      seen.clear();
      live.clear();
      setTimeout(connect, RECONNECT_MS);
    };
  }

  function onMessage(m) {
    switch (m?.type) {
      case "peers":
        onPeers(m.peers ?? []);
        break;
      case "upstream-ready":
        if (m.peer) pick(m.peer);
        break;
      case "offer":
        onOffer(m);
        break;
      case "peer-left":
        if (m.id) onPeerLeft(m.id);
        break;
      default:
        break; // "welcome", "slots", errors: nothing to show
    }
  }

  // The live cameras, once per join. A camera shown before a reconnection
  // that is no longer among them left meanwhile.
  function onPeers(peers) {
    if (shown && !peers.some((p) => p?.id === shown)) lost();
    const first = peers.filter((p) => p?.id === shown);
    for (const p of [...first, ...peers.filter((q) => q?.id !== shown)]) pick(p);
  }

  function pick(peer) {
    if (!peer?.id) return;
    live.set(peer.id, peer);
    if (wanted ? peer.id !== wanted : shown && peer.id !== shown) return;
    if (seen.has(peer.id)) return;
    if (!send({ type: "subscribe", id: peer.id })) return;
    seen.add(peer.id);
    shown = peer.id;
  }

  function onPeerLeft(id) {
    live.delete(id);
    if (id !== (wanted ?? shown)) return;
    lost();
    if (wanted) return;
    for (const peer of live.values()) {
      pick(peer);
      if (shown) break;
    }
  }

  // A blank frame rather than a frozen picture, and the notice.
  function lost() {
    video.srcObject = null;
    wait.textContent = "La cámara se desconectó";
    wait.hidden = false;
    closeCurrent();
    seen.clear();
    shown = null;
  }

  function closeCurrent() {
    if (!pc) return;
    try {
      pc.close();
    } catch (_) {
      // already closed
    }
    pc = null;
  }

  async function onOffer(m) {
    if (!m.id) return;
    closeCurrent();
    const conn = new RTCPeerConnection({ iceServers: ICE_SERVERS });
    pc = conn;
    conn.ontrack = (e) => {
      if (pc !== conn) return;
      lowLatency(e.receiver);
      video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      video.play().catch(() => {});
      wait.hidden = true;
    };
    try {
      await conn.setRemoteDescription({ type: "offer", sdp: m.sdp });
      await conn.setLocalDescription(await conn.createAnswer());
      await waitForIceGathering(conn, GATHER_LIMIT_MS);
      send({ type: "answer", id: m.id, sdp: conn.localDescription.sdp });
    } catch (err) {
      console.log("falló la negociación", err);
    }
  }

  connect();
})();

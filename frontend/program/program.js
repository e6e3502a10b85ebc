// Program page: the camera on air, full screen, for a video mixer on this
// computer to capture. Every live camera is received at once and only the
// visible one changes, so a cut never waits for a negotiation.
'use strict';

const ICE = ICE_SERVERS;
const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';

let selected = '';
// Upstream peer id → { slot, pc, video }.
const peers = new Map();
let signaling = null;

function render() {
  let visible = 0;
  for (const cam of peers.values()) {
    const on = selected !== '' && cam.slot === selected && !!cam.video && !!cam.video.srcObject;
    if (cam.video) cam.video.classList.toggle('on-air', on);
    if (on) visible++;
  }
  document.getElementById('slate').hidden = visible > 0;
}

// Unparsable text is ignored: null.
function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function send(msg) {
  if (signaling && signaling.readyState === WebSocket.OPEN) signaling.send(JSON.stringify(msg));
}

function addPeer(p) {
  if (!p || p.role !== 'upstream' || !p.slot || peers.has(p.id)) return;
  peers.set(p.id, { slot: p.slot, pc: null, video: null });
  send({ type: 'subscribe', id: p.id });
}

function dropPeer(id) {
  const cam = peers.get(id);
  if (!cam) return;
  try {
    cam.pc?.close();
  } catch {}
  cam.video?.remove();
  peers.delete(id);
  render();
}

async function onOffer(msg) {
  const cam = peers.get(msg.id);
  if (!cam) return;
  try {
    try {
      cam.pc?.close();  // a repeated offer replaces the connection
    } catch {}
    const pc = new RTCPeerConnection({ iceServers: ICE });
    cam.pc = pc;
    pc.ontrack = (e) => {
      lowLatency(e.receiver);
      if (!cam.video) {
        const v = document.createElement('video');
        v.autoplay = true;
        v.muted = true;
        v.playsInline = true;
        v.dataset.slot = cam.slot;
        document.body.append(v);
        cam.video = v;
      }
      cam.video.srcObject = e.streams[0] || new MediaStream([e.track]);
      cam.video.play().catch(() => {});
      render();
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await waitForIceGathering(pc);
    send({ type: 'answer', id: msg.id, sdp: pc.localDescription.sdp });
  } catch (err) {
    console.error('falló la negociación', err);
  }
}

function connectSignaling() {
  const ws = new WebSocket(`${scheme}//${location.host}/ws`);
  signaling = ws;
  ws.onopen = () => send({ type: 'join', role: 'downstream', name: 'programa' });
  ws.onmessage = (e) => {
    const m = parse(e.data);
    if (m?.type === 'peers') for (const p of m.peers || []) addPeer(p);
    else if (m?.type === 'upstream-ready') addPeer(m.peer);
    else if (m?.type === 'offer') onOffer(m);
    else if (m?.type === 'peer-left') dropPeer(m.id);
  };
  ws.onclose = () => {
    for (const id of [...peers.keys()]) dropPeer(id);
    setTimeout(connectSignaling, 2000);
  };
}

function connectSwitcher() {
  const ws = new WebSocket(`${scheme}//${location.host}/vcam`);
  ws.onmessage = (e) => {
    const m = parse(e.data);
    if (m?.type !== 'program') return;
    const next = m.selected || '';
    if (next === selected) return;
    selected = next;
    render();
  };
  ws.onclose = () => setTimeout(connectSwitcher, 1500);
}

render();
connectSignaling();
connectSwitcher();

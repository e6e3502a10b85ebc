// Phone camera page. With a slot and a token in its address the phone
// becomes that slot's camera: it opens the camera, joins the hub over /ws as
// an upstream and publishes the video. Without them it is the QR scanner
// that finds a join link (the installed web app starts there).
//
// The pure pieces (address, lens names, statistics line, profiles, scanned
// texts) are plain functions so that tests can call them from the page.
'use strict';

const PROFILES = Object.freeze({
  360: Object.freeze({ width: 640, height: 360, frameRate: 24 }),
  720: Object.freeze({ width: 1280, height: 720, frameRate: 30 }),
  1080: Object.freeze({ width: 1920, height: 1080, frameRate: 30 }),
});
// Sender bitrate caps (bit/s): no send queue builds up on mobile data.
const BITRATE = Object.freeze({ 360: 800000, 720: 2500000, 1080: 5000000 });
const DEFAULT_PROFILE = '720';

const LENS_KEY = 'nimbrel.lente';
const STAB_KEY = 'nimbrel.estabilizacion';
const ICE_GATHER_MS = 5000;
const STATS_MS = 1000;

const READY_HINT = 'Presiona Conectar para enviar el video al panel.';
const NO_PANEL_TEXT =
  'No se pudo conectar con el panel. Si usas datos móviles, el QR debe ser el del túnel: ' +
  'espera a que el panel muestre «Túnel activo» y escanea el QR otra vez.';
const NO_STAB_TEXT = 'No disponible en este navegador';

// --- Pure helpers -----------------------------------------------------------

// Slot from the query, token from the fragment: the lower-case hex run after
// the first "t=" that follows the leading "#" or a "&".
function parseAddress(search, hash) {
  const slot = new URLSearchParams(search).get('slot') ?? '';
  const m = /(?:^#|&)t=([0-9a-f]*)/.exec(hash);
  return { slot, token: m ? m[1] : '' };
}

// A device label without a trailing vendor and product code "(1234:abcd)".
function trimLabel(label) {
  return label.replace(/\s*\([0-9a-f]{4}:[0-9a-f]{4}\)\s*$/i, '');
}

// The text of a lens entry; `position` counts from 1 among the listed devices.
function lensText(label, position) {
  const name = trimLabel(label ?? '');
  return `Lente: ${name || `cámara ${position}`}`;
}

function profileFor(value) {
  const key = Object.hasOwn(PROFILES, value) ? value : DEFAULT_PROFILE;
  return { ...PROFILES[key], bitrate: BITRATE[key] };
}

// The statistics line from an outbound video record and the one before it
// (or null), or null when the record has no frame size yet.
function statsLine(prev, cur) {
  if (!cur?.frameWidth) return null;
  let line = `${cur.frameWidth}×${cur.frameHeight} · ${Math.round(cur.framesPerSecond ?? 0)} fps`;
  const seconds = prev ? (cur.timestamp - prev.timestamp) / 1000 : 0;
  if (seconds > 0) {
    const mbps = ((cur.bytesSent - prev.bytesSent) * 8) / seconds / 1000000;
    line += ` · ${mbps.toFixed(1)} Mb/s`;
  }
  return line;
}

// What a scanned text means: null (not an address: ignored), 'foreign' (an
// address but not a camera link) or the link to open. Only web addresses
// count: a "javascript:" text shaped like a link must never be navigated to.
function scannedLink(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return 'foreign';
  if (url.pathname !== '/join' || !url.searchParams.get('slot')) return 'foreign';
  return url.href;
}

function cameraErrorText(err, hasMediaDevices) {
  if (!hasMediaDevices) return 'Este navegador no expone la cámara. Abre la página en Chrome o Safari, no en un modo privado.';
  const name = err?.name ?? '';
  if (name === 'NotAllowedError' || name === 'SecurityError') {
    return 'No se dio permiso para usar la cámara. Revisa que la página se esté sirviendo por HTTPS (https://).';
  }
  if (name === 'NotFoundError') return 'No se encontró ninguna cámara en este dispositivo.';
  return `No se pudo abrir la cámara: ${name || 'error desconocido'}`;
}

function scanErrorText(err) {
  const name = err?.name ?? '';
  if (name === 'NotAllowedError' || name === 'SecurityError') {
    return 'Permite el uso de la cámara para leer el QR. Si no aparece el permiso, ábrelo con la cámara del teléfono: el enlace se abre aquí solo.';
  }
  return 'No se pudo abrir la cámara. Escanea el QR con la cámara del teléfono: el enlace se abre aquí solo.';
}

// --- Page -------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function readPref(key) {
  try {
    return localStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}

function writePref(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Only the preference is lost.
  }
}

const address = parseAddress(location.search, location.hash);

let ws = null;
let pc = null;
let stream = null;
let wakeLock = null;
let wakeLockAsked = false;
let statsTimer = 0;
let publishing = false;
let connecting = false;
let camOn = false;
// The stabilisation capability of the open camera's track ('' without one).
let stabCap = '';

function setStatus(text, state) {
  $('status').textContent = text;
  $('tally').dataset.state = state;
}

function setHint(text) {
  $('hint').textContent = text;
}

// --- Scanner mode ---

function onScanned(text) {
  const link = scannedLink(text);
  if (link === null) return false;
  if (link === 'foreign') {
    $('scanHint').textContent = 'Ese código no es de una cámara de Nimbrel WebRTC.';
    return false;
  }
  $('scanHint').textContent = 'Cámara encontrada. Abriendo…';
  location.assign(link);
  return true;
}

function startScan() {
  $('scanRetry').hidden = true;
  $('scanOff').hidden = false;
  $('scanOff').textContent = 'Abriendo la cámara…';
  $('scanHint').textContent = 'Apunta al código que muestra el panel en la computadora.';
  NimbrelScan.start($('scanVideo'), onScanned).then(
    () => {
      $('scanOff').hidden = true;
    },
    (err) => {
      $('scanOff').hidden = false;
      $('scanOff').textContent = 'Sin cámara';
      $('scanRetry').hidden = false;
      $('scanHint').textContent = scanErrorText(err);
    },
  );
}

// --- Camera ---

async function refreshLenses() {
  if (!navigator.mediaDevices?.enumerateDevices) return;
  const list = $('camera');
  const current = list.value;
  let devices = [];
  try {
    devices = await navigator.mediaDevices.enumerateDevices();
  } catch {
    // The two fixed entries remain.
  }
  while (list.options.length > 2) list.remove(2);
  devices
    .filter((d) => d.kind === 'videoinput' && d.deviceId)
    .forEach((d, i) => list.add(new Option(lensText(d.label, i + 1), d.deviceId)));
  const values = [...list.options].map((o) => o.value);
  const stored = readPref(LENS_KEY);
  if (stored && values.includes(stored)) list.value = stored;
  else if (values.includes(current)) list.value = current;
}

function applyStabilization(track, on) {
  if (!track || !stabCap) return;
  track.applyConstraints({ advanced: [{ [stabCap]: on }] }).catch(() => {
    // Refused: the track stays as it was.
  });
}

function setupStabilization(track) {
  const list = $('stab');
  const caps = typeof track?.getCapabilities === 'function' ? track.getCapabilities() : {};
  stabCap = Object.keys(caps ?? {}).find((k) => /stabiliz/i.test(k)) ?? '';
  list.replaceChildren();
  if (!stabCap) {
    list.add(new Option(NO_STAB_TEXT, ''));
    list.disabled = true;
    return;
  }
  list.add(new Option('Automática (del teléfono)', 'auto'));
  list.add(new Option('Desactivada', 'off'));
  list.disabled = false;
  // A stored "auto" applies nothing: the phone keeps its own setting.
  if (readPref(STAB_KEY) === 'off') {
    list.value = 'off';
    applyStabilization(track, false);
  }
}

function videoTrack() {
  return stream?.getVideoTracks()[0] ?? null;
}

async function startCamera() {
  const lens = $('camera').value;
  const profile = profileFor($('res').value);
  const video = {
    width: { ideal: profile.width },
    height: { ideal: profile.height },
    frameRate: { ideal: profile.frameRate },
  };
  if (lens === 'environment' || lens === 'user') video.facingMode = { ideal: lens };
  else video.deviceId = { exact: lens };
  const hasMediaDevices = !!navigator.mediaDevices;
  let opened;
  try {
    if (!hasMediaDevices) throw new TypeError('sin mediaDevices');
    opened = await navigator.mediaDevices.getUserMedia({ video, audio: false });
  } catch (err) {
    setStatus('Error de cámara', 'error');
    setHint(cameraErrorText(err, hasMediaDevices));
    throw err;
  }
  stream = opened;
  camOn = true;
  const track = videoTrack();
  const preview = $('preview');
  preview.srcObject = stream;
  const facing = track?.getSettings?.().facingMode;
  preview.dataset.camera = facing === 'user' || lens === 'user' ? 'user' : 'environment';
  setupStabilization(track);
  refreshLenses();
  $('previewEmpty').hidden = true;
  $('toggleCam').disabled = false;
  $('toggleCam').textContent = 'Apagar cámara';
  if (publishing && pc) {
    // Turned off and on again while publishing: the new picture takes the
    // old one's place on the running connection.
    resumePublishing(track);
    return;
  }
  $('go').disabled = false;
  setStatus('Cámara lista', 'idle');
  setHint(READY_HINT);
}

function stopCamera() {
  if (stream) for (const t of stream.getTracks()) t.stop();
  stream = null;
  camOn = false;
  $('preview').srcObject = null;
  $('previewEmpty').hidden = false;
  $('toggleCam').textContent = 'Encender cámara';
  $('camera').disabled = false;
  $('go').disabled = true;
  setStatus('Cámara apagada', 'idle');
}

// Close and open again with the current lens and quality, only while the
// camera is on and nothing is published.
async function restartCamera() {
  if (!camOn || publishing) return;
  const toggle = $('toggleCam');
  stopCamera();
  toggle.disabled = true;
  try {
    await startCamera();
  } catch {
    toggle.disabled = false;
  }
}

async function onToggle() {
  if (camOn) {
    stopCamera();
    return;
  }
  const toggle = $('toggleCam');
  toggle.disabled = true;
  try {
    await startCamera();
  } catch {
    // Shown by startCamera.
  } finally {
    toggle.disabled = false;
  }
}

// --- Wake lock ---

async function requestWakeLock() {
  if (!navigator.wakeLock || wakeLock || wakeLockAsked) return;
  wakeLockAsked = true;
  try {
    const lock = await navigator.wakeLock.request('screen');
    wakeLock = lock;
    lock.addEventListener('release', () => {
      if (wakeLock === lock) wakeLock = null;
    });
  } catch {
    // The video goes on; the screen may simply turn off.
  } finally {
    wakeLockAsked = false;
  }
}

// --- Send statistics ---

function stopSendStats() {
  clearInterval(statsTimer);
  statsTimer = 0;
}

function startSendStats() {
  stopSendStats();
  $('sendStats').textContent = '';
  let prev = null;
  statsTimer = setInterval(async () => {
    const conn = pc;
    if (!conn) return;
    let record = null;
    try {
      (await conn.getStats()).forEach((s) => {
        if (s.type === 'outbound-rtp' && s.kind === 'video') record = s;
      });
    } catch {
      return;
    }
    const line = statsLine(prev, record);
    if (line === null) return;
    $('sendStats').textContent = line;
    prev = record;
  }, STATS_MS);
}

// --- Signalling and media ---

function send(msg) {
  if (ws?.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

// Drops the current socket: its later events change nothing.
function closeSocket() {
  const old = ws;
  ws = null;
  old?.close();
}

function closePeer() {
  const old = pc;
  pc = null;
  old?.close();
}

function failConnect(text) {
  connecting = false;
  publishing = false;
  closePeer();
  closeSocket();
  $('camera').disabled = false;
  $('go').disabled = false;
  $('go').textContent = 'Reintentar';
  setStatus('Conexión rechazada', 'error');
  setHint(text);
}

function mediaFailed() {
  closePeer();
  closeSocket();
  publishing = false;
  connecting = false;
  $('go').disabled = false;
  $('go').textContent = 'Reconectar';
  setStatus('Conexión fallida', 'error');
  setHint('La señalización funciona, pero la red no permite transportar el video. Prueba con otra red o revisa el túnel.');
}

// The tally and hint of a publication from its connection's state.
function showMediaState(conn) {
  if (conn.connectionState === 'connected') {
    setStatus('Transmitiendo', 'live');
    setHint('El panel ya debería mostrar esta cámara.');
  } else if (conn.connectionState === 'failed') {
    mediaFailed();
  } else {
    setStatus('Conectando video…', 'pending');
    setHint('Esperando que ICE establezca la ruta de video.');
  }
}

function resumePublishing(track) {
  const sender = pc.getSenders().find((s) => s.track?.kind === 'video' || s.track === null);
  sender?.replaceTrack(track).catch(() => {});
  $('camera').disabled = true;
  $('go').disabled = true;
  showMediaState(pc);
}

function attachCamera(conn) {
  const track = videoTrack();
  if (!track) throw new Error('la cámara no tiene pista de video');
  const transceiver = conn
    .getTransceivers()
    .filter((t) => t.receiver.track?.kind === 'video' && !t.sender.track)
    .at(-1);
  if (!transceiver) throw new Error('el servidor no ofreció un transceiver de video');
  transceiver.direction = 'sendonly';
  track.contentHint = 'motion';
  return transceiver.sender.replaceTrack(track);
}

async function tuneSender(conn, bitrate) {
  for (const sender of conn.getSenders()) {
    if (sender.track?.kind !== 'video') continue;
    try {
      const params = sender.getParameters();
      if (!params.encodings?.length) params.encodings = [{}];
      params.encodings[0].maxBitrate = bitrate;
      params.degradationPreference = 'maintain-framerate';
      await sender.setParameters(params);
    } catch {
      // Refused: the browser keeps its own rate.
    }
  }
}

async function onOffer(sdp) {
  if (!stream) return;
  closePeer();
  const conn = new RTCPeerConnection({ iceServers: ICE_SERVERS });
  pc = conn;
  conn.addEventListener('connectionstatechange', () => {
    if (pc !== conn) return;
    if (conn.connectionState === 'connected' || conn.connectionState === 'failed') showMediaState(conn);
  });
  try {
    await conn.setRemoteDescription({ type: 'offer', sdp });
    await attachCamera(conn);
    await conn.setLocalDescription(await conn.createAnswer());
    await waitForIceGathering(conn, ICE_GATHER_MS);
    if (pc !== conn) return;
    if (ws?.readyState !== WebSocket.OPEN) throw new Error('el servidor cerró la señalización');
    send({ type: 'answer', sdp: conn.localDescription.sdp });
    await tuneSender(conn, profileFor($('res').value).bitrate);
  } catch (err) {
    if (pc === conn) failConnect(`No se pudo completar la negociación: ${err?.message || err?.name}`);
    return;
  }
  if (pc !== conn) return;
  startSendStats();
  publishing = true;
  connecting = false;
  $('camera').disabled = true;
  $('go').textContent = 'Conectado';
  $('go').disabled = true;
  // On a fast network the media may already be up by now.
  showMediaState(conn);
  requestWakeLock();
}

function onMessage(event) {
  let msg;
  try {
    msg = JSON.parse(event.data);
  } catch {
    return;
  }
  if (msg?.type === 'welcome') {
    if (msg.name) $('camLabel').textContent = msg.name;
  } else if (msg?.type === 'offer') {
    onOffer(msg.sdp);
  } else if (msg?.type === 'error') {
    failConnect(msg.error || 'Error desconocido del servidor');
  }
}

function onSocketClosed() {
  if (publishing) {
    // The peer connection is left to its own state; the next offer
    // replaces it.
    publishing = false;
    connecting = false;
    $('go').disabled = false;
    $('go').textContent = 'Reconectar';
    setStatus('Desconectado del servidor', 'error');
    setHint('Se perdió la conexión. Presiona Conectar para reconectar.');
  } else if (connecting) {
    failConnect(NO_PANEL_TEXT);
  }
}

function openSocket() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${scheme}//${location.host}/ws`);
  ws = sock;
  sock.addEventListener('open', () => {
    if (ws === sock) send({ type: 'join', role: 'upstream', slot: address.slot, token: address.token });
  });
  sock.addEventListener('message', (e) => {
    if (ws === sock) onMessage(e);
  });
  sock.addEventListener('error', () => {
    if (ws === sock) setStatus('No se pudo conectar', 'error');
  });
  sock.addEventListener('close', () => {
    if (ws !== sock) return;
    ws = null;
    onSocketClosed();
  });
}

async function onGo() {
  if (publishing || connecting) return;
  // A connection left from a publication the signalling lost must not end
  // this new attempt when it fails later.
  closePeer();
  connecting = true;
  $('go').disabled = true;
  setStatus('Conectando…', 'pending');
  if (!stream) {
    try {
      await startCamera();
    } catch {
      connecting = false;
      $('go').disabled = false;
      return;
    }
    $('go').disabled = true;
    setStatus('Conectando…', 'pending');
  }
  openSocket();
}

// --- Start-up ---

function startCameraMode() {
  $('camMode').hidden = false;
  $('go').addEventListener('click', requestWakeLock, { once: true });
  $('go').addEventListener('click', onGo);
  $('toggleCam').addEventListener('click', onToggle);
  $('camera').addEventListener('change', () => {
    writePref(LENS_KEY, $('camera').value);
    restartCamera();
  });
  $('res').addEventListener('change', restartCamera);
  $('stab').addEventListener('change', () => {
    const value = $('stab').value;
    writePref(STAB_KEY, value);
    applyStabilization(videoTrack(), value !== 'off');
  });
  window.addEventListener('pagehide', () => {
    if (!ws) return;
    send({ type: 'bye' });
    closeSocket();
  });
  refreshLenses()
    .then(startCamera)
    .catch(() => {
      // Shown by startCamera.
    });
}

function main() {
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(() => {
      // The page works; it only cannot be installed.
    });
  }
  if (!address.slot || !address.token) {
    $('scanMode').hidden = false;
    $('scanRetry').addEventListener('click', startScan);
    startScan();
    return;
  }
  startCameraMode();
}

main();

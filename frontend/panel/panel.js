// Control panel: one card per camera slot, the header with the phone link,
// the tunnel's state and the number of cameras, and the switcher section.
// The hub is the source of truth: the page draws the slot lists it sends and
// asks it for each live camera's video.
(() => {
  "use strict";

  const MIN_CAMERAS = 1;
  const MAX_CAMERAS = 12;
  const DEFAULT_CAMERAS = 2;
  const STORAGE_KEY = "nimbrel.cameras";
  const RECONNECT_MS = 2000;
  const STATUS_EVERY_MS = 3000;
  const STATS_EVERY_MS = 1000;
  const GATHER_LIMIT_MS = 5000;
  const COPIED_MS = 1500;

  const STATE_TEXT = {
    free: "Libre · escanea el QR",
    connecting: "Conectando video…",
    live: "Transmitiendo",
  };

  const $ = (id) => document.getElementById(id);
  const sub = $("sub");
  const phoneUrl = $("phoneUrl");
  const tunnelState = $("tunnelState");
  const camLess = $("camLess");
  const camMore = $("camMore");
  const camCount = $("camCount");
  const grid = $("grid");
  const cardTemplate = $("cardTemplate");

  // ---- Switcher -------------------------------------------------------
  // The program switcher: follows the program state over /vcam, offers a cut
  // button per slot plus "Sin señal", previews the on-air card's own stream
  // and says in one line what the program output is doing. The panel calls
  // its four hooks (connectSwitcher, switcherSlots, renderSwitcher,
  // switcherStatus) and nothing else of it.

  const VCAM_NAME = "Nimbrel WebRTC Camara Virtual";
  const SWITCHER_RETRY_MS = 1500;
  const programVideo = $("program");
  const programSlate = $("programSlate");
  const switcherTitle = $("switcherTitle");
  const vcamState = $("vcamState");
  const vcamCuts = $("vcamCuts");
  const programUrl = $("programUrl");

  const sw = {
    socket: null,
    virtualCamera: true,
    slots: [],
    cutsKey: "",
    state: { selected: "", live: [], receiver: false, fps: 0, onAir: false, error: "" },
  };

  function switcherOpen() {
    return !!sw.socket && sw.socket.readyState === WebSocket.OPEN;
  }

  // Start-up, before the first status load.
  function connectSwitcher() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const sock = new WebSocket(`${scheme}//${location.host}/vcam`);
    sw.socket = sock;
    sock.onopen = () => renderSwitcher();
    sock.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (_) {
        return;
      }
      if (m?.type !== "program") return;
      sw.state = { ...m, live: m.live ?? [] };
      renderSwitcher();
    };
    sock.onclose = () => {
      if (sw.socket !== sock) return;
      sw.socket = null;
      renderSwitcher();
      setTimeout(connectSwitcher, SWITCHER_RETRY_MS);
    };
  }

  // A copy of every slot list, before the cards are brought up to date.
  function switcherSlots(slots) {
    sw.slots = slots;
    renderSwitcher();
  }

  // Every loaded status document.
  function switcherStatus(status) {
    if (typeof status?.virtualCamera === "boolean" && status.virtualCamera !== sw.virtualCamera) {
      sw.virtualCamera = status.virtualCamera;
      switcherTitle.textContent = sw.virtualCamera ? "Cámara virtual" : "Programa";
      renderSwitcher();
    }
    if (status?.programURL) programUrl.textContent = status.programURL;
  }

  function selectSource(id) {
    sw.state = { ...sw.state, selected: id, onAir: false };
    if (switcherOpen()) sw.socket.send(JSON.stringify({ type: "select", slot: id }));
    renderSwitcher();
  }

  function renderCuts() {
    const key = sw.slots.map((s) => `${s.id}:${s.label}`).join("|");
    if (key !== sw.cutsKey) {
      sw.cutsKey = key;
      vcamCuts.replaceChildren();
      if (key !== "") {
        for (const [id, label] of [...sw.slots.map((s) => [s.id, s.label]), ["", "Sin señal"]]) {
          const b = document.createElement("button");
          b.type = "button";
          b.className = "btn btn-sm cut";
          b.dataset.slot = id;
          b.textContent = label ?? id;
          b.addEventListener("click", () => selectSource(id));
          vcamCuts.append(b);
        }
      }
    }
    const { selected, live } = sw.state;
    for (const b of vcamCuts.children) {
      const id = b.dataset.slot;
      b.setAttribute("aria-pressed", String(id === selected));
      b.disabled = id !== "" && !live.includes(id) && id !== selected;
    }
  }

  function renderPreview() {
    const card = sw.state.selected ? cards.get(sw.state.selected) : null;
    const stream = card && card.state === "live" ? card.video.srcObject : null;
    if (programVideo.srcObject !== stream) {
      programVideo.srcObject = stream;
      if (stream) programVideo.play().catch(() => {});
    }
    programSlate.hidden = !!stream;
  }

  function stateLine() {
    const { selected, error, receiver, onAir, fps } = sw.state;
    const label = sw.slots.find((s) => s.id === selected)?.label ?? selected;
    if (!switcherOpen()) return ["Conectando con el switcher…", "muted"];
    if (!sw.virtualCamera) {
      const head = selected ? `${label} al aire. ` : "Sin cámara al aire. ";
      return [`${head}En OBS agrega una fuente de navegador con la dirección de abajo.`, selected ? "" : "muted"];
    }
    if (error && !onAir) return [`No se pudo preparar el video: ${error}`, "warning"];
    if (!receiver) {
      return [`Lista. En OBS, Zoom, Teams o la app Cámara elige «${VCAM_NAME}». Mientras ninguna aplicación la use, no se decodifica video.`, "muted"];
    }
    if (!selected) return ["En uso. Mostrando «Sin señal».", ""];
    if (onAir) return [`En uso. ${label} al aire a ${Math.round(fps)} fps.`, ""];
    return [`En uso. Preparando ${label}…`, "muted"];
  }

  // After every change of slots, card states, program state, status flag or
  // socket.
  function renderSwitcher() {
    renderCuts();
    renderPreview();
    for (const [id, card] of cards) card.el.dataset.onAir = String(id === sw.state.selected);
    const [text, tone] = stateLine();
    vcamState.textContent = text;
    vcamState.dataset.tone = tone;
  }

  programUrl.addEventListener("click", () => copyText(programUrl.textContent));

  // ---- Camera count ---------------------------------------------------

  // The stored count: a leading base-10 number from 1 to 12, else the
  // default (also when storage is blocked).
  function parseCount(raw) {
    const n = Number.parseInt(raw ?? "", 10);
    return n >= MIN_CAMERAS && n <= MAX_CAMERAS ? n : DEFAULT_CAMERAS;
  }

  function loadCount() {
    try {
      return parseCount(localStorage.getItem(STORAGE_KEY));
    } catch (_) {
      return DEFAULT_CAMERAS;
    }
  }

  function storeCount(n) {
    try {
      localStorage.setItem(STORAGE_KEY, String(n));
    } catch (_) {
      // only the preference is lost
    }
  }

  let count = loadCount();

  // ---- Page state -----------------------------------------------------

  const cards = new Map(); // slot id -> card
  const peerSlot = new Map(); // camera peer id -> slot id
  const subscribed = new Set(); // camera peer ids asked for
  let ws = null;
  let tunnelLink = "";

  // ---- Signalling -----------------------------------------------------

  // Sends only while the socket is open; tells the caller whether it did.
  function send(msg) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(msg));
    return true;
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const sock = new WebSocket(`${scheme}//${location.host}/ws`);
    ws = sock;
    sock.onopen = () => {
      send({ type: "join", role: "downstream", name: "panel" });
      // The hub may have restarted without slots: it takes the count again.
      send({ type: "set-slots", count });
      loadStatus();
    };
    sock.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (_) {
        return;
      }
      onMessage(m);
    };
    sock.onerror = () => {
      if (ws === sock) sub.textContent = "Sin conexión con el servidor";
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      for (const card of cards.values()) {
        dropMedia(card);
        setCardState(card, "free");
      }
      peerSlot.clear();
      subscribed.clear();
      sub.textContent = "Reconectando…";
      setTimeout(connect, RECONNECT_MS);
    };
  }

  function onMessage(m) {
    switch (m?.type) {
      case "slots":
        onSlots(m.slots ?? []);
        break;
      case "peers":
        for (const p of m.peers ?? []) watchPeer(p);
        break;
      case "upstream-ready":
        if (m.peer) watchPeer(m.peer);
        break;
      case "offer":
        onOffer(m);
        break;
      case "peer-left":
        if (m.id) onPeerLeft(m.id);
        break;
      case "error":
        console.log("servidor:", m.error);
        sub.textContent = m.error ?? "";
        break;
      default:
        break;
    }
  }

  // ---- Cards ----------------------------------------------------------

  function newCard(slotId) {
    const el = cardTemplate.content.firstElementChild.cloneNode(true);
    el.dataset.slot = slotId;
    const card = {
      el,
      qr: el.querySelector(".qr"),
      wait: el.querySelector(".wait"),
      video: el.querySelector("video"),
      title: el.querySelector(".title"),
      stateText: el.querySelector(".state-text"),
      metrics: el.querySelector(".metrics"),
      copy: el.querySelector(".copy"),
      timer: 0,
      prev: null,
      link: "",
      pc: null,
      state: "",
    };
    card.copy.addEventListener("click", async () => {
      if (!card.link) return;
      await copyText(card.link);
      card.copy.textContent = "Copiado";
      setTimeout(() => (card.copy.textContent = "Copiar enlace"), COPIED_MS);
    });
    setCardState(card, "free");
    return card;
  }

  function onSlots(slots) {
    switcherSlots(slots.map((s) => ({ ...s })));
    const listed = new Set();
    for (const slot of slots) {
      listed.add(slot.id);
      let card = cards.get(slot.id);
      if (!card) {
        card = newCard(slot.id);
        cards.set(slot.id, card);
      }
      syncCard(card, slot);
      grid.append(card.el);
    }
    for (const [id, card] of cards) {
      if (listed.has(id)) continue;
      dropMedia(card);
      card.el.remove();
      cards.delete(id);
    }
    refresh();
  }

  function syncCard(card, slot) {
    card.title.textContent = slot.label ?? "";
    card.link = slot.url ?? "";
    const hasLink = !!(slot.url && slot.qr);
    card.qr.hidden = !hasLink;
    card.wait.hidden = hasLink;
    card.copy.disabled = !hasLink;
    // Slot lists come often: the image is decoded again only when it changed.
    if (hasLink && card.qr.getAttribute("src") !== slot.qr) card.qr.src = slot.qr;
    card.qr.alt = `Código QR para ${slot.label ?? ""}`;
    if (!slot.connected) {
      dropMedia(card);
      if (card.state !== "free") setCardState(card, "free");
    } else if (card.state !== "live" && card.state !== "connecting") {
      setCardState(card, "connecting");
    }
  }

  function setCardState(card, state) {
    card.state = state;
    card.el.dataset.state = state;
    card.stateText.textContent = STATE_TEXT[state];
    renderSwitcher();
  }

  // ---- Header ---------------------------------------------------------

  function refresh() {
    camCount.textContent = String(count);
    camLess.disabled = count <= MIN_CAMERAS;
    camMore.disabled = count >= MAX_CAMERAS;
    const live = [...cards.values()].filter((c) => c.state === "live").length;
    if (cards.size === 0) sub.textContent = "Sin cámaras";
    else if (live === 0) sub.textContent = "Esperando celulares";
    else sub.textContent = `${live} de ${cards.size} transmitiendo`;
  }

  function setCameras(n) {
    count = Math.min(MAX_CAMERAS, Math.max(MIN_CAMERAS, n));
    storeCount(count);
    refresh();
    send({ type: "set-slots", count });
  }

  // ---- Video ----------------------------------------------------------

  function watchPeer(peer) {
    if (!peer?.id) return;
    if (peer.slot) peerSlot.set(peer.id, peer.slot);
    if (subscribed.has(peer.id)) return;
    if (send({ type: "subscribe", id: peer.id })) subscribed.add(peer.id);
  }

  async function onOffer(m) {
    const card = m.id ? cards.get(peerSlot.get(m.id)) : undefined;
    if (!card) return;
    dropMedia(card);
    const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
    card.pc = pc;
    startStats(card);
    pc.ontrack = (e) => {
      if (card.pc !== pc) return;
      lowLatency(e.receiver);
      card.video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      card.video.play().catch(() => {});
    };
    // Live on the connection, never on the track alone: a track can arrive
    // long before any picture does.
    pc.onconnectionstatechange = () => {
      if (card.pc !== pc) return;
      if (pc.connectionState === "connected") {
        setCardState(card, "live");
        refresh();
      } else if (pc.connectionState === "failed") {
        dropMedia(card);
        setCardState(card, "connecting");
        refresh();
      }
    };
    try {
      await pc.setRemoteDescription({ type: "offer", sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await waitForIceGathering(pc, GATHER_LIMIT_MS);
      send({ type: "answer", id: m.id, sdp: pc.localDescription.sdp });
    } catch (_) {
      console.log(`fallo la negociación con ${m.id}`);
    }
  }

  function onPeerLeft(id) {
    const slotId = peerSlot.get(id);
    peerSlot.delete(id);
    subscribed.delete(id);
    const card = cards.get(slotId);
    if (!card) return;
    dropMedia(card);
    setCardState(card, "free");
    refresh();
  }

  function dropMedia(card) {
    clearInterval(card.timer);
    card.timer = 0;
    card.prev = null;
    card.metrics.textContent = "";
    if (card.pc) {
      try {
        card.pc.close();
      } catch (_) {
        // already closed
      }
      card.pc = null;
    }
    card.video.srcObject = null;
  }

  // ---- Reception figures ----------------------------------------------

  function startStats(card) {
    const pc = card.pc;
    card.prev = null;
    const timer = setInterval(async () => {
      if (card.pc !== pc) {
        clearInterval(timer);
        return;
      }
      let report;
      try {
        report = await pc.getStats();
      } catch (_) {
        return;
      }
      if (card.pc !== pc) return;
      const { figures, sample } = summarize(report, card.prev);
      card.prev = sample;
      card.metrics.textContent = renderMetrics(figures).join("\n");
    }, STATS_EVERY_MS);
    card.timer = timer;
  }

  const ROUTE = { relay: "relay (TURN)", host: "directa", srflx: "directa", prflx: "directa" };

  // The figures of one statistics report, in ms, fps and kb/s; rates need
  // the previous sample (null on the first one). Missing figures are null.
  function summarize(report, prev) {
    let inbound = null;
    let pair = null;
    const candidates = new Map();
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") inbound = s;
      else if (s.type === "candidate-pair" && s.nominated && s.state === "succeeded") pair = s;
      else if (s.type === "local-candidate" || s.type === "remote-candidate") candidates.set(s.id, s);
    });
    const figures = {
      resolution: null,
      fps: null,
      kbps: null,
      jitterMs: null,
      rttMs: null,
      lossPct: null,
      bufferMs: null,
      latencyMs: null,
      route: null,
    };
    if (!inbound) return { figures, sample: null };

    if (inbound.frameWidth && inbound.frameHeight) {
      figures.resolution = `${inbound.frameWidth}×${inbound.frameHeight}`;
    }
    if (typeof inbound.jitter === "number") figures.jitterMs = inbound.jitter * 1000;
    if (typeof pair?.currentRoundTripTime === "number") figures.rttMs = pair.currentRoundTripTime * 1000;
    figures.route = ROUTE[candidates.get(pair?.localCandidateId)?.candidateType] ?? null;

    const sample = {
      t: inbound.timestamp,
      frames: inbound.framesDecoded ?? 0,
      bytes: inbound.bytesReceived ?? 0,
      received: inbound.packetsReceived ?? 0,
      lost: inbound.packetsLost ?? 0,
      bufferDelay: inbound.jitterBufferDelay ?? 0,
      emitted: inbound.jitterBufferEmittedCount ?? 0,
    };
    if (prev) {
      const dt = (sample.t - prev.t) / 1000;
      if (dt > 0) {
        figures.fps = (sample.frames - prev.frames) / dt;
        figures.kbps = ((sample.bytes - prev.bytes) * 8) / 1000 / dt;
        const lost = sample.lost - prev.lost;
        const total = sample.received - prev.received + lost;
        if (total > 0) figures.lossPct = (lost / total) * 100;
      }
      const emitted = sample.emitted - prev.emitted;
      if (emitted > 0) figures.bufferMs = ((sample.bufferDelay - prev.bufferDelay) / emitted) * 1000;
    }
    // The phone's capture and encoding cannot be measured from here.
    if (figures.bufferMs !== null && figures.rttMs !== null) {
      figures.latencyMs = figures.bufferMs + figures.rttMs / 2;
    }
    return { figures, sample };
  }

  const fixed = (v, digits) => (v === null || !Number.isFinite(v) ? "—" : v.toFixed(digits));

  function renderMetrics(f) {
    const mbps = f.kbps === null ? null : f.kbps / 1000;
    return [
      `${f.resolution ?? "—"} · ${fixed(f.fps, 0)} fps · ${fixed(mbps, 1)} Mb/s`,
      `latencia ~${fixed(f.latencyMs, 0)} ms · jitter ${fixed(f.jitterMs, 0)} ms · ` +
        `pérdida ${fixed(f.lossPct, 1)} % · ${f.route ?? "—"}`,
    ];
  }

  // ---- Status ---------------------------------------------------------

  async function loadStatus() {
    let status;
    try {
      const res = await fetch("/api/status", { cache: "no-store" });
      status = await res.json();
    } catch (_) {
      return; // the next round tries again
    }
    if (!status || typeof status !== "object") return;
    switcherStatus(status);
    showStatus(status);
  }

  function showStatus(status) {
    const base = typeof status.tunnelURL === "string" ? status.tunnelURL : "";
    // The tunnel's bare address answers 404: phones start at the camera
    // page, which reads the panel's QR code when it has no slot.
    tunnelLink = base ? `${base}/join` : "";
    phoneUrl.textContent = tunnelLink || "Conectando el túnel…";
    if (base) {
      tunnelState.textContent = "Túnel activo";
      tunnelState.dataset.tone = "ok";
    } else {
      tunnelState.textContent = status.note || "Conectando el túnel de Cloudflare…";
      tunnelState.dataset.tone = "warn";
    }
  }

  // ---- Copying --------------------------------------------------------

  // The asynchronous clipboard where there is one; else the old copy
  // command; else a prompt the operator copies from.
  async function copyText(text) {
    try {
      if (navigator.clipboard?.writeText) {
        await navigator.clipboard.writeText(text);
        return;
      }
    } catch (_) {
      // refused: try the copy command
    }
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0";
    document.body.append(area);
    area.select();
    try {
      // A copy command that is refused returns false: nothing was copied.
      if (!document.execCommand("copy")) throw new Error("copy");
    } catch (_) {
      window.prompt("Copia este enlace para el celular:", text);
    } finally {
      area.remove();
    }
  }

  // ---- Start-up -------------------------------------------------------

  camLess.addEventListener("click", () => setCameras(count - 1));
  camMore.addEventListener("click", () => setCameras(count + 1));
  phoneUrl.addEventListener("click", () => {
    if (tunnelLink) copyText(tunnelLink);
  });

  refresh();
  connectSwitcher();
  loadStatus();
  setInterval(loadStatus, STATUS_EVERY_MS);
  connect();
})();

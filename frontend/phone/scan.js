// QR reader for the phone camera page: opens the rear camera into a video
// element and hands every decoded text to a callback until it answers true.
// The browser's own barcode detector is preferred (no download, reads the
// video directly); without one that knows QR codes, jsQR is loaded from the
// app itself and reads a reduced copy of each frame.
'use strict';

const NimbrelScan = (() => {
  // Longest side of the frame copy jsQR reads: a QR code needs no more, and
  // a phone decodes it far faster than a full-size frame.
  const MAX_SIDE = 640;
  const JSQR_URL = '/jsqr.js';
  const TICK_MS = 200;
  const LOAD_ERROR = 'no se pudo cargar el lector de QR';

  let stream = null;
  let video = null;
  let timer = 0;
  let busy = false;
  let canvas = null;
  let ctx = null;
  // Bumped by every stop, so that work begun by an earlier start that
  // settles late can tell it no longer counts.
  let run = 0;

  function stop() {
    run++;
    clearInterval(timer);
    timer = 0;
    busy = false;
    if (stream) for (const t of stream.getTracks()) t.stop();
    stream = null;
    if (video) video.srcObject = null;
    video = null;
  }

  async function openCamera(el, mine) {
    if (!navigator.mediaDevices?.getUserMedia) throw new TypeError('este navegador no expone la cámara');
    const s = await navigator.mediaDevices.getUserMedia({
      video: { facingMode: { ideal: 'environment' }, width: { ideal: 1280 }, height: { ideal: 1280 } },
      audio: false,
    });
    if (run !== mine) {
      for (const t of s.getTracks()) t.stop();
      throw new DOMException('lectura reemplazada', 'AbortError');
    }
    stream = s;
    video = el;
    el.srcObject = s;
    await el.play();
  }

  function loadJsQR() {
    if (typeof window.jsQR === 'function') return Promise.resolve(window.jsQR);
    return new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = JSQR_URL;
      script.onload = () => (typeof window.jsQR === 'function' ? resolve(window.jsQR) : reject(new Error(LOAD_ERROR)));
      script.onerror = () => {
        script.remove();
        reject(new Error(LOAD_ERROR));
      };
      document.head.append(script);
    });
  }

  function readWithJsQR(jsQR, v) {
    const w = v.videoWidth;
    const h = v.videoHeight;
    if (!w || !h) return '';
    const scale = Math.min(1, MAX_SIDE / Math.max(w, h));
    const cw = Math.round(w * scale);
    const ch = Math.round(h * scale);
    if (!canvas) {
      canvas = document.createElement('canvas');
      ctx = canvas.getContext('2d', { willReadFrequently: true });
    }
    if (canvas.width !== cw) canvas.width = cw;
    if (canvas.height !== ch) canvas.height = ch;
    ctx.drawImage(v, 0, 0, cw, ch);
    const pixels = ctx.getImageData(0, 0, cw, ch);
    return jsQR(pixels.data, cw, ch, { inversionAttempts: 'dontInvert' })?.data ?? '';
  }

  // A function that reads one frame of a video element and resolves with
  // the text found, or '' when there is none.
  async function loadReader() {
    if (typeof window.BarcodeDetector === 'function') {
      try {
        const detector = new window.BarcodeDetector({ formats: ['qr_code'] });
        return async (v) => (await detector.detect(v))[0]?.rawValue ?? '';
      } catch {
        // The browser has a detector but not for QR codes: use jsQR.
      }
    }
    const jsQR = await loadJsQR();
    return (v) => readWithJsQR(jsQR, v);
  }

  async function tick(read, onText, mine) {
    if (busy || !video || video.readyState < 2) return;
    busy = true;
    try {
      const text = await read(video);
      if (run === mine && text && onText(text) === true) stop();
    } catch {
      // One frame that cannot be read is no error: the next tick tries again.
    } finally {
      if (run === mine) busy = false;
    }
  }

  async function start(el, onText) {
    stop();
    const mine = run;
    try {
      const [read] = await Promise.all([loadReader(), openCamera(el, mine)]);
      if (run !== mine) throw new DOMException('lectura reemplazada', 'AbortError');
      timer = setInterval(() => tick(read, onText, mine), TICK_MS);
    } catch (err) {
      if (run === mine) stop();
      throw err;
    }
  }

  return Object.freeze({ start, stop });
})();

// What every page's peer connections share: the STUN servers (one ICE server
// entry with the same two servers the hub's own connections use), the wait for
// ICE gathering and the receiver settings for live video. A classic script, so
// that classic page scripts and modules alike read its globals.
const ICE_SERVERS = Object.freeze([
  Object.freeze({ urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] }),
]);

// The hub takes one complete description, so candidates are waited for, but
// for `ms` at the most: what was gathered by then goes out.
function waitForIceGathering(pc, ms = 5000) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, ms);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

// No playout delay and no jitter-buffer target: pictures as close to live as
// the network allows. Browsers without these settings keep their own.
function lowLatency(receiver) {
  for (const key of ['playoutDelayHint', 'jitterBufferTarget']) {
    try {
      if (key in receiver) receiver[key] = 0;
    } catch {
      // not supported here
    }
  }
}

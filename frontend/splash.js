// Start page of the window: asks the application for its status until the
// control panel's address is known, then moves the window there. An error
// reported by the application (or no answer in time) stays on screen.
(() => {
  "use strict";

  const TRIES = 100;
  const PAUSE_MS = 200;

  // The window shell exposes the application object as window.nimbrel;
  // GetStatus() returns a promise of {panelURL, phoneURL, tunnelURL,
  // version, error}. Before the bridge is ready the call fails.
  function getStatus() {
    return window.nimbrel.GetStatus();
  }

  const msg = document.getElementById("msg");

  function showError(text) {
    msg.textContent = text;
    msg.classList.add("splash-error");
  }

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function run() {
    for (let i = 0; i < TRIES; i++) {
      let status = null;
      try {
        status = await getStatus();
      } catch (_) {
        status = null; // bridge not ready yet
      }
      if (status) {
        if (status.error) {
          showError(status.error);
          return;
        }
        if (status.panelURL) {
          window.location.replace(status.panelURL);
          return;
        }
      }
      await pause(PAUSE_MS);
    }
    showError("El servidor tardó demasiado en iniciar.");
  }

  run();
})();

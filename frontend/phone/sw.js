// Offline shell of the phone camera page.

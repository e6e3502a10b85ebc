// QR reader for the phone camera page.

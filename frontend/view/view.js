// Viewer: every camera of the hub.

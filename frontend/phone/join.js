// Phone camera page: joins a slot and publishes the camera.

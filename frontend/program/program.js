// Program page: shows the camera on air.

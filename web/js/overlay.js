// The overlay window's script: drives the capsule from the recorder's events.

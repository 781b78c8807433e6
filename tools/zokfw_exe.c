/* The zokfw command: its main is the driver exported by libzokfw. */

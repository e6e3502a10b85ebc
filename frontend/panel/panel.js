// Control panel: slots, live cards and the program switcher.

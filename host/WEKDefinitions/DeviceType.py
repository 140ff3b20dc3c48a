"""Device types of the controller, as stored under "DeviceDetails/Type"."""

QUILLON6 = "quillon 6"
DRAVELO = "dravelo"
KOVR40 = "kovr 40"
KOVR75XA = "kovr 75xa"
QUEX_HUB = "quex hub"

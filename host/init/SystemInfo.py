"""The host's system information gathered at start-up."""


class SystemInfo:
    def __init__(self, foundEnergyMeters=()):
        # device paths ("/dev/spidev2.1") of the energy meters found
        self.foundEnergyMeters = list(foundEnergyMeters)

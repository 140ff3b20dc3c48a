"""SPI access of the host; only the pattern of a device name in a meter address is needed here."""
import re

# Group 1 is the SPI device file name below /dev ("spidev2.1").
REGEX_SPI_DEVICE = re.compile(r"(spidev\d+\.\d+)")

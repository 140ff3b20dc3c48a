class DebugContainerValues:
    """Measurands reported only by the debug container. Attribute: measurand without dots."""

    TemperatureBoard = "Temperature.Board"
    TemperaturePlug = "Temperature.Plug"
    VoltageCp = "Voltage.Cp"
    RelayCycles = "Relay.Cycles"

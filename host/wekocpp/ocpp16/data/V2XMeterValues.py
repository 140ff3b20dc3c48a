class V2XMeterValues:
    """Measurands of bidirectional charging. Attribute: measurand without dots."""

    EnergyActiveNet = "Energy.Active.Net"
    PowerActiveNet = "Power.Active.Net"
    CurrentNet = "Current.Net"
    SoCTarget = "SoC.Target"
    EnergyRequested = "Energy.Requested"

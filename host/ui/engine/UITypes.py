"""Views of the station's user interface, as stored under "Dispenser/UI/DeviceView"."""

UI_VIEW_DRV = "drv"
UI_VIEW_CUSTOM_10 = "custom10"
UI_VIEW_QX = "qx"

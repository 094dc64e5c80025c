# Sources of the plug-in core, compiled into the shared-code target.
set(QM_CORE_SOURCES
    core/EngineControl.cpp
    core/FileIdentity.cpp
    core/FilterReloader.cpp
    core/HostChannelLayout.cpp
    core/InstanceLog.cpp
    core/MatrixRequests.cpp
    core/ParameterLayout.cpp
    core/Properties.cpp
    engine/PropertiesBase.cpp
    core/QuillmereAudioProcessor.cpp
    core/SettingsSnapshot.cpp
    core/StatusLatch.cpp
    core/StateGuard.cpp
    core/WarningBox.cpp
    core/XmlScreen.cpp
)

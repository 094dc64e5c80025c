set(QM_CORE_SOURCES
    core/PropertiesBase.cpp
    core/QuillmereAudioProcessor.cpp
)

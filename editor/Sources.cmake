# Sources of the editor, compiled into the shared-code target.
set(QM_EDITOR_SOURCES
    editor/AutoreloadPeriodDialog.cpp
    editor/LookAndFeel.cpp
    editor/MatrixFolder.cpp
    editor/QMui.cpp
    editor/QuillmereAudioProcessorEditor.cpp
)

include(${CMAKE_SOURCE_DIR}/cmake/EditorResources.cmake)

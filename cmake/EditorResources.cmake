# The editor's two embedded typefaces. The font files are not kept in the repository:
# they come from Debian's fonts-liberation2 package (SIL Open Font License 1.1, which
# allows embedding) and are copied under their role names, so that the resource names
# are BinaryData::bodyTypeface and BinaryData::titleTypeface.
set(QM_FONT_FOLDER "/usr/share/fonts/truetype/liberation2" CACHE PATH
    "Folder holding LiberationSans-Regular.ttf and LiberationSerif-Bold.ttf")

set(_qm_font_roles bodyTypeface titleTypeface)
set(_qm_font_files LiberationSans-Regular.ttf LiberationSerif-Bold.ttf)
set(_qm_font_copies)

foreach(_qm_role _qm_file IN ZIP_LISTS _qm_font_roles _qm_font_files)
    set(_qm_source "${QM_FONT_FOLDER}/${_qm_file}")
    if(NOT EXISTS "${_qm_source}")
        message(FATAL_ERROR "Missing ${_qm_source}: install the Debian package fonts-liberation2")
    endif()
    set(_qm_copy "${CMAKE_BINARY_DIR}/resources/${_qm_role}")
    configure_file("${_qm_source}" "${_qm_copy}" COPYONLY)
    list(APPEND _qm_font_copies "${_qm_copy}")
endforeach()

juce_add_binary_data(quillmere_editor_resources
    HEADER_NAME EditorBinaryData.h
    NAMESPACE BinaryData
    SOURCES ${_qm_font_copies})

target_link_libraries(Quillmere PRIVATE quillmere_editor_resources)

# The two deliverables, Quillmere.vst3 and the VST2 Quillmere.so, built from one
# shared-code target `Quillmere`. That target is also the one static library that
# holds the compiled JUCE modules for the tests and the benchmark.
juce_add_plugin(Quillmere
    PRODUCT_NAME "Quillmere"
    PLUGIN_NAME "Quillmere"
    COMPANY_NAME "Harrowfen"
    BUNDLE_ID "com.harrowfen.quillmere"
    PLUGIN_MANUFACTURER_CODE Hwfn
    PLUGIN_CODE Qlmr
    VERSION 1.0.3
    FORMATS VST3 VST
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Reverb
    VST2_CATEGORY kPlugCategEffect
    COPY_PLUGIN_AFTER_BUILD FALSE)

include(${CMAKE_SOURCE_DIR}/core/Sources.cmake)
include(${CMAKE_SOURCE_DIR}/editor/Sources.cmake)
list(TRANSFORM QM_CORE_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
list(TRANSFORM QM_EDITOR_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
# A listed source that is missing stops the configuration.
target_sources(Quillmere PRIVATE ${QM_CORE_SOURCES} ${QM_EDITOR_SOURCES})

target_include_directories(Quillmere PUBLIC "${CMAKE_SOURCE_DIR}")

target_compile_definitions(Quillmere PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=1
    "JucePlugin_PreferredChannelConfigurations={64,64}")

target_link_libraries(Quillmere
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_dsp
    PUBLIC
        quillmere_engine
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

# Tests and the benchmark link the shared code through this target: they see JUCE's
# headers and settings without compiling the modules again.
add_library(quillmere_shared_code INTERFACE)
target_link_libraries(quillmere_shared_code INTERFACE Quillmere)
target_include_directories(quillmere_shared_code INTERFACE
    $<TARGET_PROPERTY:Quillmere,INCLUDE_DIRECTORIES>)
target_compile_definitions(quillmere_shared_code INTERFACE
    $<TARGET_PROPERTY:Quillmere,COMPILE_DEFINITIONS>)

set_target_properties(Quillmere_VST PROPERTIES PREFIX "")

if(QM_LTO)
    foreach(_qm_target Quillmere Quillmere_VST3 Quillmere_VST)
        target_compile_options(${_qm_target} PRIVATE -flto=auto)
        target_link_options(${_qm_target} PRIVATE -flto=auto)
    endforeach()
endif()

# JUCE 7.0.5 negates INT64_MIN (BigInteger from a 64-bit mask) when it maps the 64th VST3
# speaker, in the plug-in's wrapper as in a JUCE host; gcc wraps it to the intended bit.
# Leave that one check out of the framework's core so sanitizer builds can run 64 channels.
function(qm_allow_juce_mask_negation)
    if(QM_SANITIZE MATCHES "undefined")
        set_source_files_properties("${JUCE_MODULES_DIR}/juce_core/juce_core.cpp"
            PROPERTIES COMPILE_OPTIONS "-fno-sanitize=signed-integer-overflow")
    endif()
endfunction()
qm_allow_juce_mask_negation()

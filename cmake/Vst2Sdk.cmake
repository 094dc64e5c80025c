# JUCE's VST2 wrapper includes pluginterfaces/vst2.x/aeffect(x).h. Debian's fst-dev
# provides free, compatible declarations; generate the two headers JUCE looks for.
# fst declares VstSpeakerArrangement::speakers[] without a size while JUCE allocates
# it as speakers[8], so the generated copy of fst.h gets that size (otherwise the
# wrapper writes past its allocation in prepareToPlay).
find_file(QM_FST_HEADER fst.h PATHS /usr/include/pluginterfaces/fst REQUIRED NO_DEFAULT_PATH)

set(QM_VST2_SDK_DIR "${CMAKE_BINARY_DIR}/vst2sdk")
file(READ "${QM_FST_HEADER}" _qm_fst)
string(REPLACE "t_fstSpeakerProperties speakers[];" "t_fstSpeakerProperties speakers[8];" _qm_fst "${_qm_fst}")
# fst's pin record stops after shortLabel; the VST2 record has 48 reserved bytes there, and
# JUCE writes one byte past shortLabel (its terminator), so restore them.
string(REPLACE "  char shortLabel[8];\n} FST_UNKNOWN(t_fstPinProperties);"
               "  char shortLabel[8];\n  char future[48];\n} FST_UNKNOWN(t_fstPinProperties);" _qm_fst "${_qm_fst}")
if(NOT _qm_fst MATCHES "char future\\[48\\];")
    message(FATAL_ERROR "fst.h: pin record not found; the VST2 header patch needs updating")
endif()
file(WRITE "${QM_VST2_SDK_DIR}/pluginterfaces/fst/fst.h" "${_qm_fst}")
foreach(_qm_name aeffect aeffectx)
    file(WRITE "${QM_VST2_SDK_DIR}/pluginterfaces/vst2.x/${_qm_name}.h"
         "#pragma once\n#define FST2VST 1\n#include \"../fst/fst.h\"\n")
endforeach()
juce_set_vst2_sdk_path("${QM_VST2_SDK_DIR}")

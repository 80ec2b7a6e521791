# Which Fast DDS the build uses: 3.x (Debian 13's libfastdds-dev, Fast CDR 2, fastddsgen 4) where
# it is installed, else 2.x (Debian 12's libfastrtps-dev, Fast CDR 1, fastddsgen 2.3). What
# differs in the code is in bus/FastDds.hpp; this is what differs in the build. Targets that use
# Fast DDS link fastdds_libraries; KORVAN_FASTDDS_MAJOR is 2 or 3 for what else must choose
# (an example profile's syntax).
find_package(fastcdr REQUIRED)
find_package(fastdds 3 QUIET)
if(fastdds_FOUND)
    set(korvan_fastdds_library fastdds)
    set(KORVAN_FASTDDS_VERSION ${fastdds_VERSION})
    set(KORVAN_FASTDDS_MAJOR 3)
else()
    find_package(fastrtps 2 REQUIRED)
    set(korvan_fastdds_library fastrtps)
    set(KORVAN_FASTDDS_VERSION ${fastrtps_VERSION})
    set(KORVAN_FASTDDS_MAJOR 2)
endif()
message(STATUS "Building against Fast DDS ${KORVAN_FASTDDS_VERSION}")
add_library(fastdds_libraries INTERFACE)
target_link_libraries(fastdds_libraries INTERFACE ${korvan_fastdds_library} fastcdr)

# Generates the type description of IDL into OUT_DIR and sets SOURCES_VAR to the sources to
# compile. fastddsgen 2.3 writes it with -typeobject; 4.0 always does, beside type support and
# Fast CDR 2 code this layer does not use (its encoding is its own).
function(korvan_generate_type_description idl out_dir sources_var)
    find_program(FASTDDSGEN fastddsgen REQUIRED)
    get_filename_component(name ${idl} NAME_WE)
    if(fastdds_FOUND)
        set(options)
        set(sources ${out_dir}/${name}TypeObjectSupport.cxx)
        set(outputs ${sources} ${out_dir}/${name}TypeObjectSupport.hpp ${out_dir}/${name}.hpp)
    else()
        set(options -typeobject)
        set(sources ${out_dir}/${name}.cxx ${out_dir}/${name}TypeObject.cxx)
        set(outputs ${sources} ${out_dir}/${name}.h ${out_dir}/${name}TypeObject.h)
    endif()
    add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/preprocessed
        # fastddsgen preprocesses the IDL into a file of the same name in /tmp unless told
        # otherwise, so two builds at once on one machine could read each other's half-written
        # copy.
        COMMAND ${FASTDDSGEN} ${options} -replace -d ${out_dir} -t ${out_dir}/preprocessed ${idl}
                > /dev/null
        DEPENDS ${idl}
        COMMENT "Generating the ${name} type description from ${name}.idl")
    # Generated code is not ours to keep warning-free.
    set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS -w)
    set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

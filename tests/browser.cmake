# The web page (server/ui) in headless Chromium driven by Selenium, against a
# zokfwd started on a simulated chassis. One entry per scenario, each with its
# own root, daemon and browser; screenshots go to browser-shots/ in the build
# directory. One browser at a time: two Chromiums on a small machine make the
# progress checks race the clock.
if(ZOKFW_SERVER)
  set(browser_scenarios
    login_inventory_logout
    check_by_url_update_by_upload
    update_two_components_survives_reload
    failed_update_shows_reason
    readonly_user_sees_no_update_button
    markup_in_names_is_shown_literally)
  foreach(s ${browser_scenarios})
    add_test(NAME Browser.${s}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/test_page.py
                     PageTest.test_${s})
    set_tests_properties(Browser.${s} PROPERTIES
      ENVIRONMENT "${script_env}"
      RESOURCE_LOCK zokfw_browser
      TIMEOUT 300)
  endforeach()
endif()

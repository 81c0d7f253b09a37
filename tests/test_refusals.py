"""Refused lock requests: one line on standard error that says why, exit
status 1, and still nothing on standard output.

Covers: src/main.cpp's refusals, in both images."""

from typing import NamedTuple

import pytest

from conftest import STREAMS, Run


def refusal(program: str, reason: str) -> str:
    """The line that the program writes, beginning with its own name."""
    return f"{program}: could not lock the workstation{reason}\r\n"


REFUSALS = {
    # error code left by user32: what the line says after the common words
    "access denied": (5, ": Access denied (error 5)"),
    "no error code": (0, ""),
    # Application-defined codes, for which the system has no text.
    "unknown code": (0x20001234, " (error 536875572)"),
    "largest code": (0xFFFFFFFF, " (error 4294967295)"),
}


@pytest.mark.parametrize("error, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusal_is_one_line_on_standard_error(lock, error, reason):
    run = lock.run("--some", "argument", accept=False, error=error)
    assert (run.status, run.requests, run.stdout) == (1, 1, b"")
    assert run.stderr == refusal(lock.program, reason).encode("ascii")


class Language(NamedTuple):
    ansi: str            # code pages: ANSI, and the console's (OEM)
    oem: str
    access_denied: str   # the system's text for error 5
    beyond_oem: tuple    # an error whose text the OEM code page cannot hold


LANGUAGES = {
    "fr_FR": Language("cp1252", "cp850", "Accès refusé",
                      (1083, "Le service n'est pas mis en œuvre par l'exécutable")),
    "ru_RU": Language("cp1251", "cp866", "Доступ запрещён",
                      (1074, "Система работает в режиме «Последняя удачная конфигурация»")),
}


@pytest.mark.parametrize("language", LANGUAGES)
def test_refusal_in_a_file_uses_the_ansi_code_page(lock, language):
    expected = LANGUAGES[language]
    run = lock.run(accept=False, error=5, language=language)
    assert run.status == 1
    assert run.stderr.decode(expected.ansi) == \
        refusal(lock.program, f": {expected.access_denied} (error 5)")


@pytest.mark.parametrize("language", LANGUAGES)
def test_refusal_in_a_file_beside_a_console_uses_its_code_page(console_lock, language):
    expected = LANGUAGES[language]
    run = console_lock.run(accept=False, error=5, language=language,
                   terminal=("stdin", "stdout"))
    assert run.status == 1
    assert run.stderr.decode(expected.oem) == \
        refusal("lock", f": {expected.access_denied} (error 5)")
    assert run.terminal_text == ""


@pytest.mark.parametrize("language", LANGUAGES)
def test_refusal_on_a_console_is_written_as_text(console_lock, language):
    # Wine's console hands the text on to the terminal as UTF-8. Bytes in the
    # console's code page would lose what that code page cannot hold.
    error, text = LANGUAGES[language].beyond_oem
    run = console_lock.run(accept=False, error=error, language=language, terminal=STREAMS)
    assert run.status == 1
    assert run.terminal_text == refusal("lock", f": {text} (error {error})")


def test_refusal_without_standard_handles_is_told_by_the_status_alone(lock):
    # As from a shortcut or a scheduled task: nowhere to write, and nothing
    # written anywhere else; the launcher passes on the exit status.
    run = lock.run(accept=False, error=5, handles=False)
    assert run == Run(status=1, stdout=b"", stderr=b"", requests=1)

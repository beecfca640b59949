"""Logger lookup shared by the orvo packages."""

import logging


class LoggerManager:
    """Hands out standard-library loggers by name."""

    def get_logger(self, name: str) -> logging.Logger:
        return logging.getLogger(name)

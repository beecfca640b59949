from orvo_generation.response_synthesizer.response_synthesizer import ResponseSynthesizer

__all__ = ["ResponseSynthesizer"]

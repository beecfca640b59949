"""RoutedStrategy: the mode machine, validation at build, branch selection and the no-match default."""

import asyncio
from enum import StrEnum

import pytest
from preset_components import IdsAnswer, ListRetriever, names, run

from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.router.router import BaseRouter, KeywordRouter
from orvo_pipeline.steps import transform
from orvo_rag.core import CompositeStrategy, Strategy
from orvo_rag.core.state import StrategyState
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGRuntimeError, RAGValueError
from orvo_rag.strategies import routed_strategy
from orvo_rag.strategies.naive_rag import NaiveRAG
from orvo_rag.strategies.routed_strategy import MIN_BRANCH_COUNT, NO_MATCH_BRANCH_NAME, RoutedStrategy, RouteMode

ROUTER_AFTER_CLASSIFIERS = (
    "Cannot enable router mode after classifier branches are registered. "
    "Use classifier mode or create a new RoutedStrategy with a router, then retry."
)
CLASSIFIER_IN_ROUTER_MODE = "A classifier was given in router mode. Remove the classifier or use classifier mode, then retry."
MISSING_CLASSIFIER = "Missing classifier. Pass a classifier for each branch or configure a router, then retry."
MISSING_BRANCH = "Missing branch. Pass a Strategy or Pipeline as the branch and retry."
TOO_FEW = "Too few branches. Register at least 2 branches and retry."
MISSING_ROUTER = "Missing router. Pass a router to RoutedStrategy and retry."


def answers(text):
    """A ready pipeline branch that writes `text` as the response."""
    return transform(operation=lambda data: text, input_states=[], output_state="response", name=f"answer_{text}") | transform(
        operation=lambda data: text, input_states=[], output_state="response", name="again")


def yes(question):
    return True


def no(question):
    return False


def no_match_message(question):
    return (
        f"No matching route for query {question!r} (resolved route: '__no_match__'). "
        "Add a branch for this route or a fallback branch, then retry."
    )


class Fixed(BaseRouter):
    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def _select_route(self, query):
        self.asked.append(query)
        return self.answer


def test_module_constants_and_class_shape():
    assert (NO_MATCH_BRANCH_NAME, MIN_BRANCH_COUNT) == ("__no_match__", 2)
    assert issubclass(RouteMode, StrEnum)
    assert [(member.name, member.value) for member in RouteMode] == [("CLASSIFIER", "classifier"), ("ROUTER", "router")]
    assert routed_strategy._BranchSpec._fields == ("name", "classifier", "branch")
    assert RoutedStrategy.__bases__ == (CompositeStrategy,)
    assert RoutedStrategy.__doc__.splitlines()[0] == "Composite strategy that routes queries to one of multiple branches."
    assert RoutedStrategy.describe() == "RoutedStrategy\n  (no slots)"
    assert RoutedStrategy.add_branch.__annotations__["return"] == "'RoutedStrategy'"
    strategy = RoutedStrategy()
    assert (strategy._branches, strategy._branch_names, strategy._router, strategy._mode) == ([], set(), None, None)


# Each row: how the strategy was set up, the call, and the refusal (None: accepted) with the mode after it.
MODE_TABLE = [
    ("new", "set_router", None, RouteMode.ROUTER),
    ("new", "add_with_classifier", None, RouteMode.CLASSIFIER),
    ("new", "add_without_classifier", MISSING_CLASSIFIER, None),
    ("router", "set_router", None, RouteMode.ROUTER),
    ("router", "add_with_classifier", CLASSIFIER_IN_ROUTER_MODE, RouteMode.ROUTER),
    ("router", "add_without_classifier", None, RouteMode.ROUTER),
    ("classifier", "set_router", ROUTER_AFTER_CLASSIFIERS, RouteMode.CLASSIFIER),
    ("classifier", "add_with_classifier", None, RouteMode.CLASSIFIER),
    ("classifier", "add_without_classifier", MISSING_CLASSIFIER, RouteMode.CLASSIFIER),
]


def set_up(kind):
    strategy = RoutedStrategy()
    if kind == "router":
        strategy.set_router(Fixed("a")).add_branch("a", branch=answers("a"))
    elif kind == "classifier":
        strategy.add_branch("a", yes, answers("a"))
    return strategy


@pytest.mark.parametrize("kind, action, refusal, mode_after", MODE_TABLE)
def test_mode_machine(kind, action, refusal, mode_after):
    strategy = set_up(kind)
    strategy._pipeline = cached = object()
    before = (list(strategy._branches), set(strategy._branch_names), strategy._router)
    router = Fixed("b")
    calls = {
        "set_router": lambda: strategy.set_router(router),
        "add_with_classifier": lambda: strategy.add_branch("b", yes, answers("b")),
        "add_without_classifier": lambda: strategy.add_branch("b", branch=answers("b")),
    }
    if refusal is None:
        assert calls[action]() is strategy
        assert strategy._pipeline is None
    else:
        with pytest.raises(RAGValueError) as caught:
            calls[action]()
        assert caught.value.message == refusal
        assert (list(strategy._branches), set(strategy._branch_names), strategy._router) == before
        assert strategy._pipeline is cached
    assert strategy._mode is mode_after


def test_set_router_again_keeps_the_branches_and_the_new_router_answers():
    strategy = RoutedStrategy().set_router(Fixed("a")).add_branch("a", branch=answers("A")).add_branch("b", branch=answers("B"))
    assert strategy.run("q")["response"] == "A"
    strategy.set_router(Fixed("b"))
    assert strategy.run("q")["response"] == "B"


@pytest.mark.parametrize("kind", ["new", "router", "classifier"])
def test_name_checks_come_before_the_branch_and_the_mode(kind):
    strategy = set_up(kind)
    with pytest.raises(RAGValueError) as caught:
        strategy.add_branch("__no_match__")
    assert caught.value.message == (
        "Branch name '__no_match__' is reserved for unmatched routes. Use a different branch name and retry."
    )
    if kind != "new":
        with pytest.raises(RAGValueError) as caught:
            strategy.add_branch("a")
        assert caught.value.message == "Branch 'a' is already registered. Use a different branch name and retry."
    with pytest.raises(RAGValueError) as caught:
        strategy.add_branch("c", yes)
    assert caught.value.message == MISSING_BRANCH
    assert strategy._mode is {"new": None, "router": RouteMode.ROUTER, "classifier": RouteMode.CLASSIFIER}[kind]


def test_unhashable_name_fails_the_set_test():
    with pytest.raises(TypeError):
        RoutedStrategy().add_branch(["a"], yes, answers("a"))


def classifier_branch_without_classifier(strategy):
    strategy.add_branch("a", yes, answers("a")).add_branch("b", no, answers("b"))
    strategy._branches[1] = strategy._branches[1]._replace(classifier=None)


@pytest.mark.parametrize(
    "configure, message",
    [
        (lambda s: s, TOO_FEW),
        (lambda s: s.add_branch("a", yes, answers("a")), TOO_FEW),
        (lambda s: s.set_router(None).add_branch("a", branch=answers("a")), TOO_FEW),
        (lambda s: s.set_router(None).add_branch("a", branch=answers("a")).add_branch("b", branch=answers("b")), MISSING_ROUTER),
        (classifier_branch_without_classifier, MISSING_CLASSIFIER),
    ],
)
def test_validation_at_build(configure, message):
    strategy = RoutedStrategy()
    configure(strategy)
    with pytest.raises(RAGValueError) as caught:
        strategy.run("q")
    assert caught.value.message == message
    assert strategy._pipeline is None


def test_composed_pipeline():
    first, second = answers("1"), answers("2")
    strategy = RoutedStrategy().add_branch("first", yes, first).add_branch("second", no, second)
    pipeline = strategy.build()
    assert strategy.build() is pipeline
    assert names(pipeline.steps) == ["resolve_routed_branch", "route_by_routed_branch"]
    assert pipeline.state_type is StrategyState
    resolve, switch = pipeline.steps
    assert list(resolve.call_kwargs) == ["operation", "input_map", "output_state", "name"]
    assert resolve.operation == strategy._select_branch_name
    assert (resolve.input_map, resolve.output_state, resolve.error_handler) == ({"query": "user_query"}, "routed_branch", None)
    assert list(switch.call_kwargs) == ["condition", "branches", "default", "name"]
    assert list(switch.branches) == ["first", "second"]
    assert [step.name for step in switch.branches.values()] == ["route_first", "route_second"]
    assert [step.subgraph for step in switch.branches.values()] == [first, second]
    assert list(switch.branches["first"].call_kwargs) == ["subgraph", "name"]
    assert switch.condition({"routed_branch": None}) == "None"
    default = switch.default
    assert default.name == "raise_no_matching_route"
    assert list(default.call_kwargs) == ["operation", "input_map", "output_state", "name", "error_handler"]
    assert default.operation is RoutedStrategy._raise_no_matching_branch
    assert list(default.input_map.items()) == [("routed_branch", "routed_branch"), ("user_query", "user_query")]
    assert default.output_state == "response"
    assert type(default.error_handler) is PassThroughBaseErrorHandler
    assert strategy.add_branch("third", yes, answers("3")).build() is not pipeline


class CountingBuilds(Strategy):
    def __init__(self, fail=False):
        super().__init__()
        self.builds = 0
        self.fail = fail

    def _build_pipeline(self):
        self.builds += 1
        if self.fail:
            raise RAGValueError("branch cannot build")
        return answers("counted")


def test_strategy_branches_are_built_with_the_routed_strategy():
    branch = CountingBuilds()
    strategy = RoutedStrategy().add_branch("a", yes, branch).add_branch("b", no, branch)
    assert branch.builds == 0
    switch = strategy.build().steps[1]
    assert branch.builds == 1
    assert switch.branches["a"].subgraph is switch.branches["b"].subgraph is branch.build()

    failing = RoutedStrategy().add_branch("a", yes, CountingBuilds(fail=True)).add_branch("b", no, answers("b"))
    with pytest.raises(RAGValueError, match="branch cannot build"):
        failing.build()


def test_classifiers_run_one_at_a_time_in_order_and_the_first_yes_wins():
    log = []

    def classifier(name, verdict):
        async def decide(question):
            log.append(f"{name} start")
            await asyncio.sleep(0)
            log.append(f"{name} end")
            return verdict

        return decide

    strategy = (
        RoutedStrategy()
        .add_branch("first", classifier("first", False), answers("1"))
        .add_branch("second", classifier("second", True), answers("2"))
        .add_branch("third", classifier("third", True), answers("3"))
    )
    state = strategy.run("q")
    assert (state["routed_branch"], state["response"]) == ("second", "2")
    assert log == ["first start", "first end", "second start", "second end"]


@pytest.mark.parametrize(
    "verdict, chosen", [("yes", "picky"), (1, "picky"), (0, "rest"), ([], "rest"), ("", "rest"), (None, "rest")]
)
def test_classifier_results_are_tested_for_truth(verdict, chosen):
    strategy = RoutedStrategy().add_branch("picky", lambda q: verdict, answers("p")).add_branch("rest", yes, answers("r"))
    assert strategy.run("q")["routed_branch"] == chosen


class Explodes(Exception):
    pass


def explode(*args):
    raise Explodes("hostile")


async def explode_later(question):
    raise Explodes("hostile")


class FalsityRaises:
    def __bool__(self):
        raise Explodes("hostile")


@pytest.mark.parametrize(
    "configure, cause",
    [
        (lambda s: s.add_branch("a", explode, answers("a")), Explodes),
        (lambda s: s.add_branch("a", explode_later, answers("a")), Explodes),
        (lambda s: s.add_branch("a", lambda q: FalsityRaises(), answers("a")), Explodes),
        (lambda s: s.add_branch("a", "not callable", answers("a")), TypeError),
        (lambda s: s.set_router(Fixed(["unhashable"])).add_branch("a", branch=answers("a")), TypeError),
        (lambda s: s.set_router(Fixed({})).add_branch("a", branch=answers("a")), TypeError),
        (lambda s: s.set_router(object()).add_branch("a", branch=answers("a")), AttributeError),
    ],
    ids=["classifier-raises", "async-classifier-raises", "truth-test-raises", "classifier-not-callable",
         "router-answers-a-list", "router-answers-a-dict", "router-without-route"],
)
def test_selection_errors_get_the_pipeline_default_handling(configure, cause):
    strategy = RoutedStrategy()
    configure(strategy)
    strategy.add_branch("b", **({} if strategy._mode is RouteMode.ROUTER else {"classifier": yes}), branch=answers("b"))
    with pytest.raises(PipelineRuntimeError) as caught:
        strategy.run("q")
    assert isinstance(caught.value.__cause__, cause)


def test_router_mode_routes_by_the_router_answer():
    router = KeywordRouter({"paris": ["france"], "berlin": ["germany"]})
    strategy = RoutedStrategy().set_router(router)
    strategy.add_branch("paris", branch=answers("P")).add_branch("berlin", branch=answers("B"))
    assert strategy.run("capital of germany")["response"] == "B"
    assert strategy.run("capital of france")["response"] == "P"


@pytest.mark.parametrize("answer", ["elsewhere", "__no_match__", None])
def test_router_answer_that_names_no_branch_ends_in_the_no_match_error(answer):
    router = Fixed(answer)
    strategy = RoutedStrategy().set_router(router).add_branch("a", branch=answers("a")).add_branch("b", branch=answers("b"))
    with pytest.raises(RAGRuntimeError) as caught:
        strategy.run("where to?")
    assert type(caught.value) is RAGRuntimeError
    assert caught.value.message == no_match_message("where to?")
    assert router.asked == ["where to?"]


def test_question_no_classifier_accepts_ends_in_the_no_match_error_unwrapped():
    strategy = RoutedStrategy().add_branch("a", no, answers("a")).add_branch("b", lambda q: [], answers("b"))
    with pytest.raises(RAGRuntimeError) as caught:
        strategy.run("anything")
    assert type(caught.value) is RAGRuntimeError
    assert caught.value.message == no_match_message("anything")


def test_selection_without_router_and_direct_no_match():
    strategy = RoutedStrategy().set_router(None)
    assert run(strategy._select_branch_name({"query": "q"})) == "__no_match__"
    with pytest.raises(RAGRuntimeError) as caught:
        RoutedStrategy._raise_no_matching_branch({})
    assert caught.value.message == (
        "No matching route for query None (resolved route: None). "
        "Add a branch for this route or a fallback branch, then retry."
    )


def test_end_to_end_with_preset_branches():
    retriever = ListRetriever()
    strategy = (
        RoutedStrategy()
        .add_branch("naive", lambda q: "capital" in q, NaiveRAG(retriever, IdsAnswer()))
        .add_branch("fallback", yes, answers("no idea"))
    )
    state = strategy.run("capital", top_k=1)
    assert (state["routed_branch"], state["response"]) == ("naive", "paris")
    assert strategy.run("weather")["response"] == "no idea"
